#pragma once

#include <httplib.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "protocol/json_codec.h"
#include "protocol/percent_encoding.h"
#include "support/server_process.h"

namespace rovak::test {

// "/api/v1/videojocs/Joc%201/partides" from {"videojocs", "Joc 1", "partides"}.
inline std::string api_path(std::initializer_list<std::string_view> segments) {
    std::string out = "/api/v1";
    for (auto segment : segments) out += "/" + codec::percent_encode(segment);
    return out;
}

inline std::string contingut_path(std::string_view videojoc, std::string_view nom) {
    return api_path({"videojocs", videojoc, "partides", nom, "contingut"});
}

inline Contingut bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

inline std::string upload_body(std::string_view nom, std::string_view contingut) {
    return codec::encode_partida_contingut(nom, bytes(contingut));
}

// A client of one account that sends paths exactly as given (they are encoded already).
class ApiClient {
public:
    ApiClient(const ServerProcess& server, const std::string& usuari, const std::string& contrasenya)
        : m_client("127.0.0.1", server.port()) {
        m_client.set_basic_auth(usuari, contrasenya);
        m_client.set_url_encode(false);
        m_client.set_keep_alive(true);
        m_client.set_tcp_nodelay(true);
    }

    httplib::Client& http() { return m_client; }

    httplib::Result get(const std::string& path) { return m_client.Get(path); }
    httplib::Result del(const std::string& path) { return m_client.Delete(path); }
    httplib::Result put(const std::string& path, const std::string& body, const std::string& type) {
        return m_client.Put(path, body, type);
    }
    httplib::Result post(const std::string& path, const std::string& body) {
        return m_client.Post(path, body, "application/json");
    }
    httplib::Result upload(std::string_view videojoc, std::string_view nom, std::string_view contingut) {
        return post(api_path({"videojocs", videojoc, "partides"}), upload_body(nom, contingut));
    }

    // The decoded listings; a failed request or an answer that does not decode fails the test.
    std::vector<std::string> videojocs() {
        auto res = get(api_path({"videojocs"}));
        if (!res || res->status != 200) throw std::runtime_error("listing of games failed");
        auto decoded = codec::decode_videojocs(res->body);
        if (!decoded)
            throw std::runtime_error("listing of games does not decode: " + decoded.error().message);
        std::vector<std::string> out;
        for (const auto& videojoc : *decoded) {
            if (videojoc.id != videojoc.nom) throw std::runtime_error("a game's id is not its name");
            out.push_back(videojoc.nom);
        }
        return out;
    }
    std::vector<PartidaGuardadaAPI> partides(std::string_view videojoc) {
        auto res = get(api_path({"videojocs", videojoc, "partides"}));
        if (!res || res->status != 200) throw std::runtime_error("listing of saves failed");
        auto decoded = codec::decode_partides(res->body);
        if (!decoded)
            throw std::runtime_error("listing of saves does not decode: " + decoded.error().message);
        return *decoded;
    }
    // The content as text, or "<status>" when the server has none.
    std::string contingut(std::string_view videojoc, std::string_view nom) {
        auto res = get(contingut_path(videojoc, nom));
        if (!res) throw std::runtime_error("download failed");
        if (res->status != 200) return "<" + std::to_string(res->status) + ">";
        auto decoded = codec::decode_partida_contingut(res->body);
        if (!decoded) throw std::runtime_error("content does not decode: " + decoded.error().message);
        return {decoded->contingut.begin(), decoded->contingut.end()};
    }

private:
    httplib::Client m_client;
};

}  // namespace rovak::test
