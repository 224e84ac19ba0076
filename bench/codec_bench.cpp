// The content codec against the two JSON libraries a developer would reach for,
// on the same save, in the same binary. Encoding is measured in input bytes per
// second, decoding in bytes of JSON text per second.
#include <benchmark/benchmark.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <nlohmann/json.hpp>

#include "bench_data.h"
#include "protocol/contingut_codec.h"
#include "protocol/contingut_kernels.h"
#include "protocol/json_codec.h"
#include "protocol/partida_contingut_decoder.h"

namespace rovak::bench {
namespace {

constexpr std::size_t SAVE_SIZE = 8 * 1024 * 1024;
constexpr std::string_view NOM = "partida 1.sav";

// Built on the first call and then shared, so that every codec works on the same bytes; the fixed
// seed keeps them the same from one run of the program to the next.
const Contingut& save() {
    static const Contingut data = random_contingut(SAVE_SIZE, 42);
    return data;
}

// The text comes from the project's own encoder, and all the decoders below read this one string,
// so their rates per byte of text can be compared directly.
const std::string& save_json() {
    static const std::string text = codec::encode_partida_contingut(NOM, save());
    return text;
}

// --- Encoding ----------------------------------------------------------------

void BM_Encode_Rovak(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(codec::encode_partida_contingut(NOM, save()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SAVE_SIZE));
}

// What an upload does: the text made piece by piece into the transfer buffer.
void BM_Encode_RovakStreaming(benchmark::State& state) {
    // Allocated once, outside the loop, so that only the encoding is timed.
    std::vector<char> buffer(64 * 1024);
    for (auto _ : state) {
        // An encoder goes through the save once and then returns 0 from write(), which ends the
        // inner loop; each iteration therefore needs a new one.
        codec::ContingutEncoder encoder(save());
        while (std::size_t n = encoder.write(buffer.data(), buffer.size())) benchmark::DoNotOptimize(n);
        // Makes the compiler treat the buffer's contents as used. Only the count n is consumed
        // above, so the writes themselves need this.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SAVE_SIZE));
}

void BM_Encode_NlohmannDom(benchmark::State& state) {
    for (auto _ : state) {
        nlohmann::json record;
        record["nom"] = NOM;
        // This builds a DOM array with one JSON value per byte before dump() turns it into text;
        // both steps are part of the measured cost.
        record["contingut"] = save();
        benchmark::DoNotOptimize(record.dump());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SAVE_SIZE));
}

void BM_Encode_RapidJsonWriter(benchmark::State& state) {
    for (auto _ : state) {
        // A new buffer each time, so growing it from empty is timed too, as it is for the other
        // encoders that return a new string.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        writer.StartObject();
        writer.Key("nom");
        writer.String(NOM.data(), static_cast<rapidjson::SizeType>(NOM.size()));
        writer.Key("contingut");
        writer.StartArray();
        for (std::uint8_t b : save()) writer.Uint(b);
        writer.EndArray();
        writer.EndObject();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SAVE_SIZE));
}

// The upload's Content-Length, counted before the first byte goes out.
void BM_Encode_RovakLength(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(codec::contingut_json_size(save()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SAVE_SIZE));
}

// --- Decoding ----------------------------------------------------------------

void BM_Decode_Rovak(benchmark::State& state) {
    for (auto _ : state) {
        auto record = codec::decode_partida_contingut(save_json());
        // The size is checked as well as the result, so that a decoder that stopped early could
        // not pass for a fast one.
        if (!record.ok() || record->contingut.size() != SAVE_SIZE)
            return state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(record->contingut.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * save_json().size()));
}

// The same with each kernel in turn (0 scalar, 1 AVX2, 2 AVX-512); the one above
// is whichever this processor runs best.
void BM_Decode_RovakKernel(benchmark::State& state) {
    // The benchmark's argument is cast straight to the enum, so the arguments registered below
    // have to follow its numeric values.
    const auto kernel = static_cast<codec::DecodeKernel>(state.range(0));
    // Checked before the kernel is switched, so this way out has nothing to restore.
    if (!codec::decode_kernel_supported(kernel)) return state.SkipWithError("not on this processor");
    // The selected kernel is a global setting that outlives this function. Both exits after the
    // switch put the earlier one back; otherwise the benchmarks that run later would decode with
    // this kernel.
    const codec::DecodeKernel saved = codec::decode_kernel();
    codec::set_decode_kernel(kernel);
    state.SetLabel(codec::decode_kernel_name(kernel));
    for (auto _ : state) {
        auto record = codec::decode_partida_contingut(save_json());
        if (!record.ok() || record->contingut.size() != SAVE_SIZE) {
            codec::set_decode_kernel(saved);
            return state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(record->contingut.data());
    }
    codec::set_decode_kernel(saved);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * save_json().size()));
}

// What a download does: the record decoded from the pieces the transfer hands over.
void BM_Decode_RovakStreaming(benchmark::State& state) {
    const std::string& text = save_json();
    const auto piece = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        codec::PartidaContingutDecoder decoder;
        decoder.expect_size(text.size());
        bool ok = true;
        // substr shortens the last piece to what is left: a text of 20000 bytes in pieces of 16384
        // is fed as 16384 and then 3616. The first piece refused ends the loop.
        for (std::size_t pos = 0; ok && pos < text.size(); pos += piece)
            ok = decoder.feed(std::string_view(text).substr(pos, piece)).ok();
        auto record = decoder.finish();
        if (!ok || !record.ok() || record->contingut.size() != SAVE_SIZE)
            return state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(record->contingut.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same checks the protocol asks for, as far as the DOM allows: an object with
// a string "nom" and a "contingut" of integers from 0 to 255.
bool nlohmann_record(std::string_view text, Contingut& out) {
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // line tests.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    auto nom = doc.find("nom");
    auto contingut = doc.find("contingut");
    if (nom == doc.end() || !nom->is_string() || contingut == doc.end() || !contingut->is_array())
        return false;
    // The caller passes the same vector in every iteration. clear() keeps its capacity, so after
    // the first pass the reserve has nothing to allocate.
    out.clear();
    out.reserve(contingut->size());
    for (const nlohmann::json& v : *contingut) {
        // The parser stores integers without a minus sign as unsigned, so -1 and 1.0 fail the type
        // test and 256 fails the range test.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) return false;
        out.push_back(static_cast<std::uint8_t>(v.get<std::uint64_t>()));
    }
    return true;
}

void BM_Decode_NlohmannDom(benchmark::State& state) {
    Contingut out;
    for (auto _ : state) {
        if (!nlohmann_record(save_json(), out) || out.size() != SAVE_SIZE)
            return state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * save_json().size()));
}

// A SAX handler holding the record's rules: one "nom" string, one "contingut"
// array of integers from 0 to 255, other members skipped whatever they hold.
class SaxRecord : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, SaxRecord> {
public:
    Contingut out;
    // A successful parse is not enough: "{}" is valid JSON and reaches Done, but has neither
    // member.
    bool complete() const { return m_at == At::Done && m_nom && m_contingut; }

    // The base class sends the events not handled here to Default: null, booleans, negative or
    // 64-bit integers, and doubles. Inside "contingut" they reach scalar() in state Array and are
    // refused, so -1 or 1.5 stops the parse.
    bool Default() { return scalar(); }
    bool String(const char*, rapidjson::SizeType, bool) {
        // Only the value of "nom" is taken here. Its text is not kept, since the benchmark needs
        // just the bytes.
        if (m_at == At::Value && m_pending == Pending::Nom) {
            m_at = At::Object;
            return true;
        }
        return scalar();
    }
    bool Uint(unsigned v) {
        if (m_at == At::Array) {
            if (v > 255) return false;
            out.push_back(static_cast<std::uint8_t>(v));
            return true;
        }
        return scalar();
    }
    bool Key(const char* text, rapidjson::SizeType len, bool) {
        // Keys inside a skipped value mean nothing to the record, even when they are spelled "nom"
        // or "contingut".
        if (m_at == At::Skip) return true;
        if (m_at != At::Object) return false;
        std::string_view key(text, len);
        bool* seen = key == "nom" ? &m_nom : key == "contingut" ? &m_contingut : nullptr;
        // A second "nom" or "contingut" stops the parse; other keys may repeat, as nothing records
        // them.
        if (seen != nullptr && *seen) return false;
        if (seen != nullptr) *seen = true;
        m_pending = key == "nom" ? Pending::Nom : key == "contingut" ? Pending::Contingut : Pending::Other;
        m_at = At::Value;
        return true;
    }
    bool StartObject() {
        // Only the outermost object is the record. Any other object goes to open(), which accepts
        // it solely in or as the value of an unknown member.
        if (m_at == At::Top) {
            m_at = At::Object;
            return true;
        }
        return open();
    }
    bool EndObject(rapidjson::SizeType) {
        if (m_at == At::Object) {
            m_at = At::Done;
            return true;
        }
        return close();
    }
    bool StartArray() {
        // An array given as the value of "nom" fails this test and is then refused by open().
        if (m_at == At::Value && m_pending == Pending::Contingut) {
            m_at = At::Array;
            return true;
        }
        return open();
    }
    bool EndArray(rapidjson::SizeType) {
        if (m_at == At::Array) {
            m_at = At::Object;
            return true;
        }
        return close();
    }

private:
    // Where the parse stands. Top goes to Object at the outer brace; a key leads to Value, and its
    // value leads back to Object, directly or by way of Array or Skip; the closing brace gives
    // Done. An event that does not fit the state returns false, which makes the reader stop with
    // an error.
    enum class At { Top, Object, Value, Array, Skip, Done };
    enum class Pending { Nom, Contingut, Other };

    // Accepts a simple value inside a skipped one, or as the whole value of an unknown member,
    // which is then finished. Elsewhere it has the wrong type, such as a number for "nom" or a
    // string in "contingut".
    bool scalar() {
        if (m_at == At::Skip) return true;
        if (m_at == At::Value && m_pending == Pending::Other) {
            m_at = At::Object;
            return true;
        }
        return false;
    }
    // Starts skipping, or goes one level deeper. For "x": [[1], {}] the depth runs 1, 2, 1, 2, 1,
    // 0, and at 0 close() returns to Object.
    bool open() {
        if (m_at == At::Skip) return ++m_depth, true;
        if (m_at == At::Value && m_pending == Pending::Other) {
            m_at = At::Skip;
            m_depth = 1;
            return true;
        }
        return false;
    }
    bool close() {
        if (m_at != At::Skip) return false;
        if (--m_depth == 0) m_at = At::Object;
        return true;
    }

    At m_at = At::Top;
    // Which member the last key named; read only while m_at is Value.
    Pending m_pending = Pending::Other;
    // Brackets and braces still open in the skipped value; used only while m_at is Skip.
    int m_depth = 0;
    bool m_nom = false;
    bool m_contingut = false;
};

void BM_Decode_RapidJsonSax(benchmark::State& state) {
    const std::string& text = save_json();
    for (auto _ : state) {
        SaxRecord handler;
        // Each number takes at least one digit and, except for the last, a comma, so half the
        // text's length is never too small: "[1,2,3]" has 7 characters and gives room for 3. The
        // array therefore never grows during the parse.
        handler.out.reserve(text.size() / 2);
        rapidjson::MemoryStream stream(text.data(), text.size());
        rapidjson::Reader reader;
        // RapidJSON checks the UTF-8 of strings only when given this flag.
        bool ok = !reader.Parse<rapidjson::kParseValidateEncodingFlag>(stream, handler).IsError();
        if (!ok || !handler.complete() || handler.out.size() != SAVE_SIZE)
            return state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(handler.out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Encode_Rovak)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_RovakStreaming)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_RovakLength)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_RapidJsonWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode_NlohmannDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Rovak)->Unit(benchmark::kMillisecond);
// The argument becomes part of the name, as in BM_Decode_RovakKernel/1, and the closing summary
// looks its figures up by these names. The same goes for the piece sizes below.
BENCHMARK(BM_Decode_RovakKernel)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_RovakStreaming)->Arg(16 * 1024)->Arg(512 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_RapidJsonSax)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_NlohmannDom)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rovak::bench
