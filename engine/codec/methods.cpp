/*
 * Maps a method number to the functions that decode or encode it, through one constant table.
 * Small adapters give decoders with differing signatures the shape the table's function pointers
 * need. The public functions look up the row with FindMethod, then read a field or call through a
 * pointer, so a null pointer in a row is how a missing ability is expressed. The table is
 * constant, so lookups need no locking and no set-up call.
 */
#include "engine/codec/methods.h"

#include <algorithm>
#include <array>

#include "engine/base/engine_exceptions.h"
#include "engine/codec/decoders.h"
#include "engine/codec/encoders.h"
#include "engine/codec/library_decoder.h"

namespace vexa {

namespace {

// The decoders in the rows' one shape.
void Stored(TDecodeRun& run, uint16_t) {
    CopyStored(run);
}

void Shrunk(TDecodeRun& run, uint16_t) {
    DecodeShrunk(run);
}

// The factor is a template argument because a row holds a plain function pointer, which cannot
// carry a value: number METHOD_REDUCED1 + 2 gets Reduced<3>.
template <int Factor>
void Reduced(TDecodeRun& run, uint16_t) {
    DecodeReduced(run, Factor);
}

void Deflated(TDecodeRun& run, uint16_t) {
    DecodeDeflated(run);
}

// The stop flag is dropped here, so an inflate once begun is not cut short by it.
bool InflatesWhole(std::span<const uint8_t> in, std::span<uint8_t> out, const std::atomic<bool>*) {
    return InflatesWholeExactly(in, out);
}

template <TLibraryDecoder Library>
void Through(TDecodeRun& run, uint16_t) {
    DecodeThroughLibrary(run, Library);
}

template <TLibraryDecoder Library>
bool WholeThrough(std::span<const uint8_t> in, std::span<uint8_t> out,
                  const std::atomic<bool>* stop) {
    return LibraryDecodesWholeExactly(Library, in, out, stop);
}

using enum TDecodeCost;

// Numbers must stay unique, since the lookup returns the first match. DecodeImploded needs no
// adapter and is the one decoder here that receives the entry's flags; the adapters discard them.
constexpr std::array kMethods = {
    TMethod{METHOD_STORED, "STOR", Stored, nullptr, StoreEncoded, Light},
    TMethod{METHOD_SHRUNK, "SHR", Shrunk, nullptr, nullptr, Streamed},
    TMethod{METHOD_REDUCED1, "RED1", Reduced<1>, nullptr, nullptr, Streamed},
    TMethod{METHOD_REDUCED1 + 1, "RED2", Reduced<2>, nullptr, nullptr, Streamed},
    TMethod{METHOD_REDUCED1 + 2, "RED3", Reduced<3>, nullptr, nullptr, Streamed},
    TMethod{METHOD_REDUCED1 + 3, "RED4", Reduced<4>, nullptr, nullptr, Streamed},
    TMethod{METHOD_IMPLODED, "IMP", DecodeImploded, nullptr, nullptr, Streamed},
    TMethod{METHOD_TOKENIZED, "TOK", nullptr, nullptr, nullptr, Streamed},
    TMethod{METHOD_DEFLATED, "DEF", Deflated, InflatesWhole, DeflateEncoded, Light},
    TMethod{METHOD_BZIP2, "BZIP2", Through<DecodeBzip2>, WholeThrough<DecodeBzip2>, nullptr, Heavy},
    TMethod{METHOD_LZMA, "LZMA", Through<DecodeLzma>, WholeThrough<DecodeLzma>, nullptr, Heavy},
    // Zstandard decodes about as fast as Deflate: by default it stays with the plain ones
    // (UNZIP of the Zstandard corpus: 0.26 s on one thread, 0.36 s decoding ahead).
    TMethod{METHOD_ZSTD, "ZSTD", Through<DecodeZstd>, WholeThrough<DecodeZstd>, nullptr, Light},
    TMethod{METHOD_XZ, "XZ", Through<DecodeXz>, WholeThrough<DecodeXz>, nullptr, Heavy},
};

}  // namespace

const TMethod* FindMethod(uint16_t method) {
    const auto* row = std::find_if(kMethods.begin(), kMethods.end(),
                                   [method](const TMethod& m) { return m.Number == method; });
    // The row lives in static storage, so callers may keep the pointer.
    return row == kMethods.end() ? nullptr : row;
}

const char* MethodName(uint16_t method) {
    const TMethod* row = FindMethod(method);
    return row != nullptr ? row->Name : "UNKN";  // Deflate64, PPMd, ...: not ours to decode
}

TDecodeCost DecodeCostOf(uint16_t method) {
    const TMethod* row = FindMethod(method);
    return row != nullptr ? row->Cost : Streamed;
}

bool CanDecodeMethod(uint16_t method) {
    const TMethod* row = FindMethod(method);
    // A row alone is not enough: METHOD_TOKENIZED has a name but a null decoder, so it gives
    // false.
    return row != nullptr && row->Decode != nullptr;
}

bool DecodeByMethod(TDecodeRun& run, uint16_t method, uint16_t generalPurposeFlags) {
    const TMethod* row = FindMethod(method);
    if (row == nullptr || row->Decode == nullptr) return false;
    row->Decode(run, generalPurposeFlags);
    // True means only that the decoder ran; it returns nothing, so failures in the data do not
    // show here.
    return true;
}

bool EncodeByMethod(uint16_t method, TByteSource& in, TByteSink& out, const TEncodeJob& job) {
    const TMethod* row = FindMethod(method);
    // Checked before the source or sink is touched; only the stored and deflated rows pass.
    if (row == nullptr || row->Encode == nullptr)
        throw EVexaPackException("The writer makes no entries of this method");
    return row->Encode(in, out, job);
}

bool DecodesWholeExactly(uint16_t method, std::span<const uint8_t> in, std::span<uint8_t> out,
                         const std::atomic<bool>* stop) {
    const TMethod* row = FindMethod(method);
    // False can also mean that no whole-buffer decoder exists, as for stored entries, so it does
    // not prove the data bad.
    return row != nullptr && row->DecodeWhole != nullptr && row->DecodeWhole(in, out, stop);
}

}  // namespace vexa
