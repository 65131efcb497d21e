#include "engine/codec/split_inflate.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace vexa {

namespace {

static_assert(std::endian::native == std::endian::little, "bit reads assume little-endian words");

constexpr int kMaxCodeBits = 15;
constexpr std::array<uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                      11, 4,  12, 3, 13, 2, 14, 1, 15};

// At least 57 bits from `bit` on; zeros past the end of the data.
uint64_t Peek(std::span<const uint8_t> data, uint64_t bit) {
    const size_t at = bit / 8;
    uint64_t word = 0;
    if (at < data.size())
        std::memcpy(&word, data.data() + at, std::min<size_t>(8, data.size() - at));
    return word >> (bit % 8);
}

class TBits {
  public:
    TBits(std::span<const uint8_t> data, uint64_t bit) : FData(data), FBit(bit) {}
    // n <= 16 bits; false past the end of the data.
    bool Read(int n, uint32_t& value) {
        if (FBit + static_cast<uint64_t>(n) > FData.size() * uint64_t{8}) return false;
        value = static_cast<uint32_t>(Peek(FData, FBit) & ((uint64_t{1} << n) - 1));
        FBit += static_cast<uint64_t>(n);
        return true;
    }

  private:
    std::span<const uint8_t> FData;
    uint64_t FBit;
};

// A canonical Huffman code, decoded a bit at a time: only block headers that passed the cheap
// checks come this far.
struct THuffman {
    std::array<uint16_t, kMaxCodeBits + 1> Count{};
    std::array<uint16_t, 320> Symbol{};
};

// The code's balance: 0 complete, above 0 incomplete, below 0 over-subscribed.
int Build(THuffman& code, std::span<const uint8_t> lengths) {
    code.Count.fill(0);
    for (const uint8_t length : lengths) ++code.Count[length];
    int left = 1;
    for (int length = 1; length <= kMaxCodeBits; ++length) {
        left = 2 * left - code.Count[length];
        if (left < 0) return left;
    }
    std::array<uint16_t, kMaxCodeBits + 2> next{};
    for (int length = 1; length < kMaxCodeBits; ++length)
        next[length + 1] = static_cast<uint16_t>(next[length] + code.Count[length]);
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol)
        if (lengths[symbol] != 0)
            code.Symbol[next[lengths[symbol]]++] = static_cast<uint16_t>(symbol);
    return left;
}

// The next symbol of a complete code; -1 past the end of the data.
int Decode(TBits& in, const THuffman& code) {
    int bits = 0, first = 0, index = 0;
    for (int length = 1; length <= kMaxCodeBits; ++length) {
        uint32_t bit = 0;
        if (!in.Read(1, bit)) return -1;
        bits |= static_cast<int>(bit);
        const int count = code.Count[length];
        if (bits - count < first) return code.Symbol[static_cast<size_t>(index + bits - first)];
        index += count;
        first = (first + count) << 1;
        bits <<= 1;
    }
    return -1;
}

// The lengths of the literal/length and distance codes after the header's first 17 bits.
bool DynamicCodesValid(std::span<const uint8_t> data, uint64_t bit) {
    const uint64_t head = Peek(data, bit);
    const size_t literals = 257 + ((head >> 3) & 31);
    const size_t distances = 1 + ((head >> 8) & 31);
    const size_t lengthCodes = 4 + ((head >> 13) & 15);
    TBits in(data, bit + 17);
    std::array<uint8_t, 19> codeLengths{};
    for (size_t i = 0; i < lengthCodes; ++i) {
        uint32_t length = 0;
        if (!in.Read(3, length)) return false;
        codeLengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(length);
    }
    THuffman lengthCode;
    if (Build(lengthCode, codeLengths) != 0) return false;

    std::array<uint8_t, 320> lengths{};
    const size_t total = literals + distances;
    size_t n = 0;
    while (n < total) {
        const int symbol = Decode(in, lengthCode);
        if (symbol < 0) return false;
        if (symbol < 16) {
            lengths[n++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint32_t extra = 0;
        uint8_t repeated = 0;
        size_t count = 0;
        if (symbol == 16) {
            if (n == 0 || !in.Read(2, extra)) return false;
            repeated = lengths[n - 1];
            count = 3 + extra;
        } else if (symbol == 17) {
            if (!in.Read(3, extra)) return false;
            count = 3 + extra;
        } else {
            if (!in.Read(7, extra)) return false;
            count = 11 + extra;
        }
        if (n + count > total) return false;
        std::fill_n(lengths.begin() + static_cast<ptrdiff_t>(n), count, repeated);
        n += count;
    }
    if (lengths[256] == 0) return false;
    const std::span<const uint8_t> all(lengths.data(), total);
    THuffman literalCode;
    if (Build(literalCode, all.first(literals)) != 0) return false;
    THuffman distanceCode;
    if (Build(distanceCode, all.subspan(literals)) == 0) return true;
    // One distance code alone has one bit.
    int used = 0;
    for (int length = 1; length <= kMaxCodeBits; ++length) used += distanceCode.Count[length];
    return used == 1 && distanceCode.Count[1] == 1;
}

constexpr size_t kHistory = 32768;
constexpr size_t kReadBlock = size_t{4} << 20;
// How far past SearchFrom the worker looks for a block to start at: Deflate streams of
// zip -6 or zlib have a dynamic block every 20 to 60 KB, and the caller's thread waits at
// SearchFrom for the verdict (on data without any, 130 ms for 1 MiB under load).
constexpr size_t kSearchSpan = size_t{1} << 20;
// Wrong starts tried at most (a header that looks right but whose data do not decode).
constexpr int kMostStarts = 64;
// Output per ISA-L call: the stop is looked at between them.
constexpr size_t kStep = size_t{1} << 20;
// Decoded cleanly from a start before the caller's thread is told to stop there.
constexpr size_t kProof = size_t{1} << 20;
// Bytes that came from the unknown history must end before this much output, and be at most
// this many: text made of few words keeps copying them for about 6 MB.
constexpr size_t kMarkedOutputLimit = size_t{16} << 20;
constexpr size_t kMostMarked = size_t{2} << 20;
constexpr size_t kCopyPiece = size_t{4} << 20;

// The made-up histories of the three runs: the low byte of each position, its high byte, and
// the low byte inverted. A byte equal in runs 0 and 2 did not come from the history; one that
// differs came from position run0 | run1 << 8 of it.
struct THistories {
    std::array<std::array<uint8_t, kHistory>, 3> Runs{};
};

const THistories& MadeUpHistories() {
    static const THistories histories = [] {
        THistories h;
        for (size_t i = 0; i < kHistory; ++i) {
            h.Runs[0][i] = static_cast<uint8_t>(i & 0xFF);
            h.Runs[1][i] = static_cast<uint8_t>(i >> 8);
            h.Runs[2][i] = static_cast<uint8_t>((i & 0xFF) ^ 0xFF);
        }
        return h;
    }();
    return histories;
}

std::unique_ptr<inflate_state> StateWithHistory(const std::array<uint8_t, kHistory>& history) {
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_DEFLATE;
    // ISA-L copies the history; it never writes through the pointer.
    if (isal_inflate_set_dict(state.get(), const_cast<uint8_t*>(history.data()),
                              static_cast<uint32_t>(kHistory)) != ISAL_DECOMP_OK)
        return nullptr;
    return state;
}

}  // namespace

std::optional<uint64_t> FindDynamicBlock(std::span<const uint8_t> data, uint64_t from,
                                         uint64_t to) {
    to = std::min<uint64_t>(to, data.size() * uint64_t{8});
    for (uint64_t bit = from; bit < to; ++bit) {
        const uint64_t head = Peek(data, bit);
        // BFINAL 0, BTYPE 2; at most 286 literal/length and 30 distance codes.
        if ((head & 7) != 4 || ((head >> 3) & 31) > 29 || ((head >> 8) & 31) > 29) continue;
        // The code-length code must be complete before anything is decoded with it.
        const size_t lengthCodes = 4 + ((head >> 13) & 15);
        const uint64_t lengths = Peek(data, bit + 17);
        unsigned kraft = 0;
        for (size_t i = 0; i < lengthCodes; ++i) {
            const auto length = static_cast<unsigned>((lengths >> (3 * i)) & 7);
            if (length != 0) kraft += 128u >> length;
        }
        if (kraft != 128) continue;
        if (DynamicCodesValid(data, bit)) return bit;
    }
    return std::nullopt;
}

TTailInflater::TTailInflater(TReadCompressedAt read, int64_t compressed, int64_t size,
                             uint64_t searchFrom, TWorkerPool& workers)
    : FRead(std::move(read)), FCompressed(compressed), FSize(size), FSearchFrom(searchFrom) {
    FWorker.emplace(workers);
    FWorker->PostDedicated([this] { Run(); });
}

TTailInflater::~TTailInflater() {
    {
        const std::lock_guard<std::mutex> hold(FLock);
        FStop = true;
    }
    FWake.notify_all();
    FWorker.reset();
}

std::optional<uint64_t> TTailInflater::Start() {
    std::unique_lock<std::mutex> hold(FLock);
    FWake.wait(hold, [this] { return FPhase != TPhase::Searching; });
    return FStart;
}

std::optional<size_t> TTailInflater::DecodedLength(bool wait) {
    std::unique_lock<std::mutex> hold(FLock);
    if (wait)
        FWake.wait(hold,
                   [this] { return FPhase != TPhase::Searching && FPhase != TPhase::Decoding; });
    if (FPhase == TPhase::Decoded || FPhase == TPhase::Copied) return FLength;
    return std::nullopt;
}

void TTailInflater::CopyInto(std::span<uint8_t> into) {
    {
        const std::lock_guard<std::mutex> hold(FLock);
        FInto = into;
    }
    FWake.notify_all();
}

bool TTailInflater::Finish(std::span<const uint8_t> history) {
    std::unique_lock<std::mutex> hold(FLock);
    if (FInto.empty() || history.size() != kHistory) return false;
    FWake.wait(hold, [this] { return FPhase == TPhase::Copied || FPhase == TPhase::Failed; });
    if (FPhase != TPhase::Copied) return false;
    for (size_t i = 0; i < FFromHistoryAt.size(); ++i)
        FInto[FFromHistoryAt[i]] = history[FHistoryIndex[i]];
    return true;
}

void TTailInflater::SetPhase(TPhase phase) {
    {
        const std::lock_guard<std::mutex> hold(FLock);
        FPhase = phase;
    }
    FWake.notify_all();
}

size_t TTailInflater::ReadFully(int64_t offset, std::span<uint8_t> into) const {
    size_t got = 0;
    while (got < into.size()) {
        const size_t n = FRead(offset + static_cast<int64_t>(got), into.subspan(got));
        if (n == 0) break;
        got += std::min(n, into.size() - got);
    }
    return got;
}

// Jobs must not throw: out of memory, the worker just fails and the caller goes on alone.
void TTailInflater::Run() {
    bool decoded = false;
    try {
        decoded = DecodeTail();
    } catch (...) {
    }
    if (!decoded) {
        SetPhase(TPhase::Failed);
        return;
    }
    SetPhase(TPhase::Decoded);
    bool copied = false;
    try {
        copied = Copy();
    } catch (...) {
    }
    SetPhase(copied ? TPhase::Copied : TPhase::Failed);
}

bool TTailInflater::DecodeTail() {
    const auto from = static_cast<int64_t>(FSearchFrom / 8);
    TScratchMemory areaMemory;
    const std::span<uint8_t> area = areaMemory.Take(kSearchSpan);
    const std::span<const uint8_t> seen = area.first(ReadFully(from, area));
    uint64_t bit = FSearchFrom % 8;
    for (int tries = 0; tries < kMostStarts && !Stopping(); ++tries) {
        const std::optional<uint64_t> found =
            FindDynamicBlock(seen, bit, seen.size() * uint64_t{8});
        if (!found) return false;
        const TOutcome outcome = DecodeFrom(static_cast<uint64_t>(from) * 8 + *found);
        if (outcome != TOutcome::WrongStart) return outcome == TOutcome::Decoded;
        bit = *found + 1;
    }
    return false;
}

// Marks the bytes of [at, at + n) that came from the history: where runs 0 and 2 differ.
namespace {
void MarkHistoryBytes(const uint8_t* low, const uint8_t* high, const uint8_t* flipped, size_t n,
                      size_t at, std::vector<uint32_t>& positions, std::vector<uint16_t>& indexes,
                      size_t& historyEnd) {
    for (size_t i = 0; i < n; i += 8) {
        const size_t k = std::min<size_t>(8, n - i);
        if (k == 8 && std::memcmp(low + i, flipped + i, 8) == 0) continue;
        for (size_t j = i; j < i + k; ++j) {
            if (low[j] == flipped[j]) continue;
            positions.push_back(static_cast<uint32_t>(at + j));
            indexes.push_back(static_cast<uint16_t>(low[j] | high[j] << 8));
            historyEnd = at + j + 1;
        }
    }
}

// Three runs of one start, each behind its own made-up history; null when one cannot be had.
using TRuns = std::array<std::unique_ptr<inflate_state>, 3>;

bool StartRuns(TRuns& runs) {
    const THistories& histories = MadeUpHistories();
    for (size_t r = 0; r < runs.size(); ++r) {
        runs[r] = StateWithHistory(histories.Runs[r]);
        if (!runs[r]) return false;
    }
    return true;
}

// Gives the first `active` runs the same `got` bytes; shift: the bits of the first byte
// before the block starts (0 but for the first bytes).
void FeedRuns(TRuns& runs, size_t active, std::span<uint8_t> in, size_t got, int shift) {
    for (size_t r = 0; r < active; ++r) {
        runs[r]->next_in = in.data();
        runs[r]->avail_in = static_cast<uint32_t>(got);
        if (shift != 0) {  // the block starts inside this byte
            runs[r]->read_in = in[0] >> shift;
            runs[r]->read_in_length = 8 - shift;
            ++runs[r]->next_in;
            --runs[r]->avail_in;
        }
    }
}

// Runs of a true start take and give the same numbers of bytes and stand in the same block
// state; they differ only in bytes that come from the history.
bool RunsAgree(const TRuns& runs, size_t active) {
    for (size_t r = 1; r < active; ++r)
        if (runs[r]->avail_out != runs[0]->avail_out || runs[r]->avail_in != runs[0]->avail_in ||
            runs[r]->block_state != runs[0]->block_state)
            return false;
    return true;
}
}  // namespace

void TTailInflater::TellStart(uint64_t bit) {
    {
        const std::lock_guard<std::mutex> hold(FLock);
        FStart = bit;
        FPhase = TPhase::Decoding;
    }
    FWake.notify_all();
}

TTailInflater::TOutcome TTailInflater::DecodeFrom(uint64_t bit) {
    bool told = false;
    const auto fail = [&told] { return told ? TOutcome::Failed : TOutcome::WrongStart; };
    // The caller's part keeps at least the history's worth.
    if (FSize <= static_cast<int64_t>(kHistory)) return TOutcome::Failed;
    const size_t most = static_cast<size_t>(FSize) - kHistory;
    const std::span<uint8_t> in = FIn.Take(kReadBlock);
    const std::span<uint8_t> out = FOut.Take(static_cast<size_t>(FSize));
    std::vector<uint8_t> side(2 * kStep);
    TRuns runs;
    if (!StartRuns(runs)) return TOutcome::Failed;
    size_t active = runs.size();
    FFromHistoryAt.clear();
    FHistoryIndex.clear();
    size_t historyEnd = 0;  // just past the last byte that came from the history
    auto readAt = static_cast<int64_t>(bit / 8);
    const auto shift = static_cast<int>(bit % 8);
    bool first = true;
    bool wantsInput = true;  // the last call stopped for want of input, not of room
    size_t produced = 0;
    for (;;) {
        if (Stopping()) return TOutcome::Failed;
        if (runs[0]->avail_in == 0 && wantsInput) {
            const size_t got = readAt < FCompressed ? ReadFully(readAt, in) : 0;
            if (got == 0) return fail();  // the data end before the stream does
            readAt += static_cast<int64_t>(got);
            FeedRuns(runs, active, in, got, first ? shift : 0);
            first = false;
        }
        const size_t step = std::min(kStep, most - produced);
        if (step == 0) return fail();  // longer than the declared size allows
        for (size_t r = 0; r < active; ++r) {
            runs[r]->next_out = r == 0 ? out.data() + produced : side.data() + (r - 1) * kStep;
            runs[r]->avail_out = static_cast<uint32_t>(step);
            if (isal_inflate(runs[r].get()) != ISAL_DECOMP_OK) return fail();
        }
        const size_t n = step - runs[0]->avail_out;
        wantsInput = runs[0]->avail_out != 0;
        if (active > 1) {
            if (!RunsAgree(runs, active)) return fail();
            MarkHistoryBytes(out.data() + produced, side.data(), side.data() + kStep, n, produced,
                             FFromHistoryAt, FHistoryIndex, historyEnd);
            if (FFromHistoryAt.size() > kMostMarked) return fail();
            if (produced + n >= historyEnd + kHistory) {
                // Nothing later can reach the history: one run goes on alone.
                runs[1].reset();
                runs[2].reset();
                active = 1;
            } else if (produced + n > kMarkedOutputLimit) {
                return fail();
            }
        }
        produced += n;
        const bool finished = runs[0]->block_state == ISAL_BLOCK_FINISH;
        if (!told && (produced >= kProof || finished)) {
            TellStart(bit);
            told = true;
        }
        if (finished) {
            // The stream must end in the entry's last compressed byte.
            if (readAt != FCompressed || runs[0]->avail_in != 0) return fail();
            FLength = produced;
            return TOutcome::Decoded;
        }
    }
}

bool TTailInflater::Copy() {
    std::span<uint8_t> into;
    {
        std::unique_lock<std::mutex> hold(FLock);
        FWake.wait(hold, [this] { return !FInto.empty() || Stopping(); });
        if (Stopping() || FInto.size() != FLength) return false;
        into = FInto;
    }
    const std::span<uint8_t> out = FOut.Take(static_cast<size_t>(FSize));
    for (size_t at = 0; at < FLength; at += kCopyPiece) {
        if (Stopping()) return false;
        const size_t n = std::min(kCopyPiece, FLength - at);
        MakePagesReady(into.subspan(at, n));
        std::memcpy(into.data() + at, out.data() + at, n);
        FOut.Forget(at, n);
    }
    return true;
}

}  // namespace vexa
