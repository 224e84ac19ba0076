#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "protocol/json_codec.h"
#include "rk_api/rk_api.h"
#include "support/temp_dir.h"
#include "videojoc/mod.h"

namespace rovak::test {
namespace {

namespace fs = std::filesystem;
using Estat = std::map<std::string, std::string>;

enum class Fault {
    None,
    UploadAnswers503,
    DownloadAnswers500,
    DownloadDropsMidBody,
    DownloadNeverAnswers,
    ListingHashLies,
    ForgetsEverything,
};

// A saved-games server of one game, "Joc", that misbehaves on request.
class FaultyServer {
public:
    FaultyServer() {
        m_http.Get("/api/v1/videojocs", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            std::vector<VideojocAPI> jocs;
            if (fault != Fault::ForgetsEverything) jocs.push_back({"Joc", "Joc"});
            res.set_content(codec::encode_videojocs(jocs), "application/json");
        });
        m_http.Get("/api/v1/videojocs/Joc/partides", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(m_mutex);
            std::vector<PartidaGuardadaAPI> llista;
            if (fault != Fault::ForgetsEverything) {
                for (const auto& [nom, contingut] : saves)
                    llista.push_back(
                        {nom, sha256_hex(fault == Fault::ListingHashLies && nom == "b.sav" ? contingut + "?"
                                                                                           : contingut)});
            }
            res.set_content(codec::encode_partides(llista), "application/json");
        });
        m_http.Get(
            R"(/api/v1/videojocs/Joc/partides/([^/]+)/contingut)",
            [this](const httplib::Request& req, httplib::Response& res) { download(req.matches[1], res); });
        m_http.Post("/api/v1/videojocs/Joc/partides",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(m_mutex);
                        if (fault == Fault::UploadAnswers503) {
                            res.status = 503;
                            res.set_content("en manteniment", "text/plain");
                            return;
                        }
                        auto body = codec::decode_partida_contingut(req.body);
                        if (!body) {
                            res.status = 400;
                            return;
                        }
                        saves[body->nom] = std::string(body->contingut.begin(), body->contingut.end());
                        res.status = 201;
                    });
        m_http.Delete(R"(/api/v1/videojocs/Joc/partides/([^/]+))",
                      [this](const httplib::Request& req, httplib::Response& res) {
                          std::lock_guard lock(m_mutex);
                          saves.erase(req.matches[1]);
                          res.status = 204;
                      });
        m_port = m_http.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_http.listen_after_bind(); });
        while (!m_http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FaultyServer() {
        {
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_released_cv.notify_all();
        m_http.stop();
        m_thread.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    Estat state() {
        std::lock_guard lock(m_mutex);
        return saves;
    }
    void put(const std::string& nom, const std::string& contingut) {
        std::lock_guard lock(m_mutex);
        saves[nom] = contingut;
    }

    std::atomic<Fault> fault = Fault::None;

private:
    void download(const std::string& nom, httplib::Response& res) {
        std::unique_lock lock(m_mutex);
        auto found = saves.find(nom);
        if (found == saves.end()) {
            res.status = 404;
            return;
        }
        std::string body = codec::encode_partida_contingut(
            nom, std::vector<std::uint8_t>(found->second.begin(), found->second.end()));
        switch (fault.load()) {
            case Fault::DownloadAnswers500:
                res.status = 500;
                res.set_content("<html><body>Internal Server Error</body></html>", "text/html");
                return;
            case Fault::DownloadDropsMidBody: {
                // Promises the whole body, sends half of it, then hangs up.
                const std::size_t total = body.size();
                res.set_content_provider(total, "application/json",
                                         [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             if (offset > 0) return false;
                                             sink.write(body.data(), body.size() / 2);
                                             return true;
                                         });
                return;
            }
            case Fault::DownloadNeverAnswers:
                m_released_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_released; });
                return;
            default:
                res.set_content(body, "application/json");
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_released_cv;
    bool m_released = false;
    Estat saves;
    httplib::Server m_http;
    std::thread m_thread;
    int m_port = 0;
};

class MisbehavingServer : public ::testing::TestWithParam<Fault> {
protected:
    MisbehavingServer() {
        fs::create_directory(folder());
        joc = Videojoc::new_(folder().string()).value();
        joc.nom = "Joc";
    }

    fs::path folder() const { return dir / "Partides"; }
    Estat local_state() const {
        Estat out;
        for (const auto& entry : fs::directory_iterator(folder()))
            out[entry.path().filename().string()] = read_file(entry.path());
        return out;
    }

    // One run through the real HTTP client; a stalled step gives up after one second.
    Result<std::string> run() {
        RkAPI api(server.url(), "jugador", "secret", std::chrono::seconds(1));
        auto report = joc.sync(api, false);
        return report;
    }

    TempDir dir;
    FaultyServer server;
    Videojoc joc;
};

TEST_P(MisbehavingServer, AFaultMidRunEndsItLosingNothingAndTheNextRunConverges) {
    write_file(folder() / "a.sav", "a0");
    write_file(folder() / "b.sav", "b0");
    write_file(folder() / "c.sav", "c0");
    ASSERT_TRUE(run().ok());

    // Since then: a.sav changed here, b.sav on the server.
    write_file(folder() / "a.sav", "a1 local");
    server.put("b.sav", std::string(200000, 'b'));
    const auto known_before = joc.partides_guardades;
    const Estat local_before = local_state();

    server.fault = GetParam();
    auto faulty = run();
    ASSERT_FALSE(faulty.ok());
    EXPECT_TRUE(local_state() == local_before);  // no half-written save, no temporary file
    EXPECT_EQ(joc.partides_guardades, known_before);
    if (GetParam() == Fault::DownloadDropsMidBody || GetParam() == Fault::DownloadNeverAnswers) {
        EXPECT_NE(faulty.error().message.find("la partida b.sav del joc Joc: Error en la petició: "),
                  std::string::npos)
            << faulty.error().message;
    }
    if (GetParam() == Fault::UploadAnswers503) {
        EXPECT_NE(
            faulty.error().message.find("Error al sincronitzar 503 Service Unavailable: en manteniment"),
            std::string::npos)
            << faulty.error().message;
    }

    server.fault = Fault::None;
    auto healed = run();
    ASSERT_TRUE(healed.ok()) << healed.error().message;
    const Estat expected = {{"a.sav", "a1 local"}, {"b.sav", std::string(200000, 'b')}, {"c.sav", "c0"}};
    // Compared whole, not printed: the large save would fill the log.
    EXPECT_TRUE(local_state() == expected);
    EXPECT_TRUE(server.state() == expected);
    auto again = run();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, "    ✔ Partida OK: a.sav\n    ✔ Partida OK: b.sav\n    ✔ Partida OK: c.sav\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, MisbehavingServer,
                         ::testing::Values(Fault::UploadAnswers503, Fault::DownloadAnswers500,
                                           Fault::DownloadDropsMidBody, Fault::DownloadNeverAnswers,
                                           Fault::ListingHashLies),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Fault::UploadAnswers503:
                                     return "UploadAnswers503";
                                 case Fault::DownloadAnswers500:
                                     return "DownloadAnswers500";
                                 case Fault::DownloadDropsMidBody:
                                     return "DownloadDropsMidBody";
                                 case Fault::DownloadNeverAnswers:
                                     return "DownloadNeverAnswers";
                                 case Fault::ListingHashLies:
                                     return "ListingHashLies";
                                 default:
                                     return "Other";
                             }
                         });

using ForgetfulServer = MisbehavingServer;

TEST_F(ForgetfulServer, AListingThatSuddenlyListsNothingDeletesNoLocalSave) {
    write_file(folder() / "a.sav", "a");
    write_file(folder() / "b.sav", "b");
    ASSERT_TRUE(run().ok());

    server.fault = Fault::ForgetsEverything;
    auto report = run();
    ASSERT_TRUE(report.ok()) << report.error().message;
    EXPECT_EQ(*report, "    ⬆ Pujar partida local: a.sav\n    ⬆ Pujar partida local: b.sav\n");
    EXPECT_EQ(local_state(), (Estat{{"a.sav", "a"}, {"b.sav", "b"}}));
}

}  // namespace
}  // namespace rovak::test
