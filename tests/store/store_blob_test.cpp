// CompressedBlob encoding and decoding, algorithm registries and the blob streams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <random>

#include "store/kvr_data_process.h"
#include "store/kvr_format.h"

namespace kelvoro {
namespace {

// The vector is taken by value and moved on, so callers can pass a braced list directly, while a
// named vector such as c.input is copied and stays usable for the next step.
TMemoryStream Bytes(std::vector<std::uint8_t> b) {
    return TMemoryStream(std::move(b));
}

TMemoryStream Encode(const std::vector<std::uint8_t>& plain) {
    TMemoryStream out;
    CompressBlob(Bytes(plain), out);
    return out;
}

TEST(CompressedBlob, RoundTripsAndKeepsOnlyStrictlySmallerStreams) {
    // A fixed seed gives the same noise on each run. Random bytes do not shrink under deflate, so
    // this case reliably takes the raw form.
    std::mt19937 random(1);
    std::vector<std::uint8_t> noise(1000);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    // raw is the expected storage form. The single byte 0x42 must be raw because a zlib stream's
    // own header and checksum are already longer than one byte, while 5000 equal bytes shrink to a
    // small stream.
    struct Case {
        std::vector<std::uint8_t> plain;
        bool raw;
    } cases[] = {
        {{}, false},
        {{0x42}, true},
        {std::vector<std::uint8_t>(5000, 'a'), false},
        {noise, true},
    };
    for (const auto& c : cases) {
        TMemoryStream enc = Encode(c.plain);
        // An empty value encodes to no bytes at all, not to a zero length field, so there is no
        // length to read in this branch.
        if (c.plain.empty()) {
            EXPECT_EQ(enc.Size(), 0u);
        } else {
            // GetI32 reads four bytes, so a shorter result has to end the test here instead of
            // being read past its end.
            ASSERT_GE(enc.Size(), 4u);
            const std::int32_t length = GetI32(enc.Data());
            // The sign of the length tells the two forms apart, and its magnitude is the plain
            // size, not the stored one: 5000 bytes of 'a' give 5000, the noise gives -1000.
            EXPECT_EQ(length, c.raw ? -static_cast<std::int32_t>(c.plain.size())
                                    : static_cast<std::int32_t>(c.plain.size()));
            if (c.raw) {
                EXPECT_EQ(enc.Size(), c.plain.size() + 4);
            }
        }
        TMemoryStream dec;
        DecompressBlob(enc, dec);
        EXPECT_EQ(dec.Bytes(), c.plain);
        // The decoder hands back a rewound stream, so a caller can read from the start without
        // seeking.
        EXPECT_EQ(dec.Position(), 0u);
    }
    // The length here is -1, which in two's complement is four 0xff bytes, followed by the byte
    // itself.
    EXPECT_EQ(Encode({0x42}).Bytes(), (std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff, 0x42}));
}

// The store's scale runs against zlib's: 0 asks for 9, the strongest, and 4 asks for 0, which only
// stores. Level 255 pins down that a value beyond the scale falls to no compression instead of
// reaching zlib as it is.
TEST(CompressedBlob, LevelsMapOntoZlib) {
    EXPECT_EQ(ZlibLevelFor(0), 9);
    EXPECT_EQ(ZlibLevelFor(1), Z_DEFAULT_COMPRESSION);
    EXPECT_EQ(ZlibLevelFor(2), 1);
    EXPECT_EQ(ZlibLevelFor(3), 1);
    EXPECT_EQ(ZlibLevelFor(4), 0);
    EXPECT_EQ(ZlibLevelFor(255), 0);
}

// The length is written as given and never compared with the payload, which lets a test declare a
// lie, such as 100 in front of a stream that inflates to 90 bytes.
std::vector<std::uint8_t> WithLength(std::int32_t length, std::vector<std::uint8_t> payload) {
    // Built in one piece: GCC 12 at -O2 misreads an insert behind a 4-byte vector as overflowing.
    std::vector<std::uint8_t> b(4 + payload.size());
    PutI32(b.data(), length);
    std::copy(payload.begin(), payload.end(), b.begin() + 4);
    return b;
}

std::vector<std::uint8_t> Zlib(const std::vector<std::uint8_t>& plain) {
    // compressBound gives the worst-case size, so the buffer has room even for data that does not
    // shrink.
    uLongf size = compressBound(plain.size());
    std::vector<std::uint8_t> out(size);
    compress(out.data(), &size, plain.data(), plain.size());
    // compress has replaced size with the number of bytes it really wrote; without this cut the
    // stream would carry unused buffer bytes behind its end.
    out.resize(size);
    return out;
}

// Declared lengths come from files and from the riff server: impossible or absurd ones are refused
// before anything is allocated for them.
TEST(CompressedBlob, RefusesDamagedAndImpossibleInput) {
    // This stream is intact, so the cases using it fail on the declared length alone. Deflate
    // yields at most about 1032 bytes per input byte: 2000000 would need nearly 2 KB of input, and
    // this stream is far shorter.
    const auto ninety = Zlib(std::vector<std::uint8_t>(90, 'x'));
    auto truncated = Zlib(std::vector<std::uint8_t>(3000, 'y'));
    // Half of the stream keeps its valid header but loses its end, so inflating runs out of input
    // instead of meeting bad data.
    truncated.resize(truncated.size() / 2);
    auto corrupt = Zlib(std::vector<std::uint8_t>(300, 'z'));
    // A zlib header is valid when its first two bytes, read as a big-endian number, are a multiple
    // of 31. 0x78 0x9c is 30876 = 31 * 996; with the first byte cleared it is 156, which is not.
    corrupt[0] = 0x00;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> input;
        bool readError;     // else the decompression error "error"
        const char* cause;  // what the decompression error says beneath it
    } cases[] = {
        {"stream inflates to fewer bytes than declared", WithLength(100, ninety), true, ""},
        {"truncated payload", WithLength(3000, truncated), true, ""},
        {"length field cut short", {0x10, 0x00}, true, ""},
        {"corrupt zlib header", WithLength(300, corrupt), false, "zlib says incorrect header check"},
        {"minimum Int32", WithLength(std::numeric_limits<std::int32_t>::min(), {1, 2, 3}), false,
         "its length field is -2147483648"},
        {"zero length", WithLength(0, {1, 2, 3}), false, "its length field is 0"},
        {"maximum Int32 from ten bytes",
         WithLength(std::numeric_limits<std::int32_t>::max(), ninety), false,
         "it says 2147483647 bytes once inflated, more than the "},
        {"beyond the deflate ratio", WithLength(2000000, ninety), false,
         "it says 2000000 bytes once inflated, more than its compressed size can give"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TMemoryStream out;
        // The two exception types separate data that ends too early from data that is refused for
        // what it says.
        if (c.readError) {
            EXPECT_THROW(DecompressBlob(Bytes(c.input), out), EReadError);
        } else {
            // EXPECT_THROW would check only the type. The catch is needed to look at the cause,
            // and ADD_FAILURE reports the case where nothing is thrown.
            try {
                DecompressBlob(Bytes(c.input), out);
                ADD_FAILURE() << "accepted";
            } catch (const EDecompressionError& e) {
                EXPECT_STREQ(e.what(), "error");
                // A substring is enough because some causes go on with a figure that the table
                // leaves out, as in "more than the ".
                EXPECT_THAT(CauseText(e), ::testing::HasSubstr(c.cause));
            }
        }
    }
    // Raw values are taken as they are.
    TMemoryStream out;
    // The field claims 10 raw bytes but 3 follow. The result has 3, so for raw values the data
    // present sets the size, not the field.
    DecompressBlob(Bytes(WithLength(-10, {1, 2, 3})), out);
    EXPECT_EQ(out.Size(), 3u);
}

// Resets the peak resident memory (VmHWM); -1 where the kernel cannot.
std::int64_t ResetPeakMemory() {
    // Writing "5" to clear_refs makes Linux set VmHWM back to the current resident size.
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (!f) return -1;
    const bool ok = std::fputs("5", f) >= 0;
    // fclose runs first whatever fputs returned, so the file is closed on both outcomes. Its
    // result counts too, since the buffered "5" may reach the kernel only at this point.
    return std::fclose(f) == 0 && ok ? 0 : -1;
}
// A line of /proc/self/status in bytes ("VmHWM", the peak; "VmRSS", now); -1 when it is missing.
std::int64_t StatusBytes(const char* key) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    // The blank in the pattern matches any run of white space, including the tab that follows the
    // colon in this file.
    const std::string pattern = std::string(key) + ": %" SCNd64;
    char line[256];
    std::int64_t kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, pattern.c_str(), &kb) == 1) break;
    std::fclose(f);
    // The kernel reports kB. The missing-line mark is kept apart from the multiplication, or -1
    // would come out as -1024.
    return kb < 0 ? -1 : kb * 1024;
}

// A declared length is only a claim: garbage that declares hundreds of megabytes (within the
// deflate ratio of its size, or beyond the store's cap) fails without the memory it claims.
TEST(CompressedBlob, ADeclaredLengthCostsNoMemoryBeforeTheDataProducesIt) {
    std::mt19937 random(3);
    std::vector<std::uint8_t> garbage(1 << 20);
    for (auto& b : garbage) b = static_cast<std::uint8_t>(random());
    struct Case {
        const char* what;
        // 600 << 20 is 629145600, which still fits an Int32. Against one megabyte of payload that
        // is about 600 to 1, below deflate's limit of about 1032 to 1, so the ratio check alone
        // cannot refuse it.
        std::int32_t length;
    } cases[] = {
        {"within the ratio of a megabyte", 600 << 20},
        {"above the store's cap", static_cast<std::int32_t>(kMaxBlobPlainSize + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The input is built before the baseline is taken, so its own megabyte does not count as
        // memory used by decoding.
        const TMemoryStream input = Bytes(WithLength(c.length, garbage));
        // The peak has to be reset for each case: VmHWM otherwise still holds the highest use of
        // earlier tests or of the case before, and the comparison below would measure that.
        if (ResetPeakMemory() < 0 || StatusBytes("VmRSS") < 0) GTEST_SKIP() << "no peak memory";
        const std::int64_t before = StatusBytes("VmRSS");
        TMemoryStream out;
        EXPECT_THROW(DecompressBlob(input, out), EDecompressionError);
        // 32 MiB leaves room for working buffers and allocator noise, yet is far below the 600 MiB
        // that allocating by the declared length would take.
        EXPECT_LT(StatusBytes("VmHWM") - before, std::int64_t{32} << 20);
    }
}

// The output grows as the stream inflates; a caller's own bound (the riff download's) is kept below
// the store's cap, for compressed and raw values alike.
TEST(CompressedBlob, OutputGrowsWithTheDataAndStopsAtTheCallersBound) {
    std::mt19937 random(5);
    std::vector<std::uint8_t> large(3 << 20);
    // Every seventh byte is random and the others change slowly, so the data shrinks but still
    // leaves a sizeable stream to inflate.
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<std::uint8_t>(i % 7 == 0 ? random() : i / 1000);
    TMemoryStream decoded;
    DecompressBlob(Encode(large), decoded);
    EXPECT_EQ(decoded.Bytes(), large);
    const std::vector<std::uint8_t> zeros(8 << 20, 0);  // deflate's best ratio
    // decoded still holds the 3 MiB of the previous call. The size check therefore also shows that
    // decoding replaces the old content and does not append to it.
    DecompressBlob(Encode(zeros), decoded);
    EXPECT_EQ(decoded.Size(), zeros.size());

    const std::vector<std::uint8_t> thousand(1000, 'k');
    // The bound is inclusive: 1000 bytes pass with 1000 and fail with 999. The last case shows
    // that a bound above the store's cap is no error in itself.
    struct Case {
        const char* what;
        TMemoryStream input;
        std::int64_t bound;
        bool accepted;
    } cases[] = {
        {"compressed, at the bound", Encode(thousand), 1000, true},
        {"compressed, above the bound", Encode(thousand), 999, false},
        {"raw, at the bound", Bytes(WithLength(-3, {1, 2, 3})), 3, true},
        {"raw, above the bound", Bytes(WithLength(-3, {1, 2, 3})), 2, false},
        {"bound above the store's cap", Encode(thousand), kMaxBlobPlainSize * 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TMemoryStream out;
        if (c.accepted) {
            DecompressBlob(c.input, out, c.bound);
            EXPECT_EQ(out.Position(), 0u);
        } else {
            EXPECT_THROW(DecompressBlob(c.input, out, c.bound), EDecompressionError);
        }
    }
}

// The overrides are empty because the test only registers this class and looks up its names; no
// data passes through it.
class TDummyAlgo : public TCompressAlgo {
  public:
    using TCompressAlgo::TCompressAlgo;
    void EncodeStream(TMemoryStream&, TMemoryStream&, std::int64_t) override {}
    void DecodeStream(TMemoryStream&, TMemoryStream&, std::int64_t) override {}
};

TEST(AlgorithmRegistry, NamesMatchWithoutCaseAndAClassIsListedOnce) {
    TCompressMgr mgr(nullptr);
    mgr.SetAlgoName("zlib");
    // The lower-case name must find the zlib class. Stopping here on failure matters because the
    // later checks compare against this instance.
    ASSERT_NE(dynamic_cast<TCompAlgo_Zlib*>(mgr.Algo()), nullptr);
    TDataProcessAlgo* first = mgr.Algo();
    mgr.SetAlgoName("ZLIB");
    EXPECT_EQ(mgr.Algo(), first);  // same class: the instance is kept

    // Both names refer to one class, so the second registration takes the place of the first and
    // only DUMMY2 remains listed.
    RegisterCompressAlgo<TDummyAlgo>("DUMMY1");
    RegisterCompressAlgo<TDummyAlgo>("DUMMY2");
    auto names = CompressAlgoNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "DUMMY1"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "DUMMY2"), 1);

    try {
        mgr.SetAlgoName("LZMA");
        ADD_FAILURE();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Compression algorithm module 'LZMA' not found");
    }
    EXPECT_EQ(mgr.Algo(), first);  // the previous algorithm stays
    TEncryptMgr enc(nullptr);
    try {
        enc.SetAlgoName("Blowfish");
        ADD_FAILURE();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Encryption algorithm module 'Blowfish' not found");
    }
    // The failed SetAlgoName left this manager without an algorithm, so using it is an error and
    // not a silent no-op.
    EXPECT_THROW(enc.Reset(), EDatabaseError);
    TMemoryStream a, b;
    TCompressMgr none(nullptr);
    EXPECT_THROW(none.EncodeStream(a, b, -1), EDatabaseError);
}

TEST(OptimBlobStream, LoadsOnceOnFirstReadAndNotForWrites) {
    TOptimBlobStream s;
    int loads = 0;
    // The loader receives the stream it serves and can ask it for the position given to Prepare.
    // The counter shows how often the stored value is really fetched.
    s.Loader = [&](TOptimBlobStream& self, TMemoryStream& dest) {
        ++loads;
        EXPECT_EQ(self.BlobRefPos(), 1234);
        dest.Write("abc", 3);
    };
    s.Prepare(1234, false, true);
    EXPECT_FALSE(s.Loaded());
    char buf[3];
    EXPECT_EQ(s.Read(buf, 3), 3u);
    // The second read is served from the content already loaded; rewinding does not trigger
    // another fetch.
    s.Seek(0, TSeekOrigin::soBeginning);
    EXPECT_EQ(s.Read(buf, 3), 3u);
    EXPECT_EQ(loads, 1);

    // Prepare makes the stream loadable again, now for position 99. If Write fetched the old value
    // first, loads would become 2 and the loader's own check for 1234 would fail.
    s.Prepare(99, false, true);
    s.Write("xy", 2);  // a new value replaces the stored one unread
    EXPECT_EQ(s.Size(), 2u);
    EXPECT_EQ(loads, 1);

    TOptimBlobStream fresh;  // never stored: nothing to load
    EXPECT_EQ(fresh.Size(), 0u);
}

// One buffer answers for whatever field number is asked, so successive streams in the test see
// each other's result. modified counts the notifications that reach the host.
class THost : public TKvrBlobHost {
  public:
    TOptimBlobStream& ActiveBlobBuffer(int) override { return buffer; }
    void BlobFieldModified(int) override { ++modified; }
    TOptimBlobStream buffer;
    int modified = 0;
};

TEST(KvrBlobStream, WritesReachTheRecordBufferExceptInReadMode) {
    THost host;
    host.buffer.Write("old", 3);
    {
        TKvrBlobStream reader(host, 6, bmRead);
        EXPECT_EQ(reader.Size(), 3u);
        // A write in read mode is dropped without an exception; both the buffer and the host's
        // counter stay as they were.
        reader.Write("zz", 2);
        EXPECT_EQ(host.buffer.Content().Bytes(), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
        EXPECT_EQ(host.modified, 0);
    }
    {
        TKvrBlobStream rw(host, 6, bmReadWrite);
        // Without the seek the write would start at the front and overwrite the 'o'.
        rw.Seek(0, TSeekOrigin::soEnd);
        rw.Write("!", 1);
        EXPECT_EQ(host.buffer.Content().Bytes(), (std::vector<std::uint8_t>{'o', 'l', 'd', '!'}));
        EXPECT_TRUE(rw.Modified());
    }
    TKvrBlobStream writer(host, 6, bmWrite);
    // Opening for writing empties the buffer at once, before the first Write, so old bytes cannot
    // remain behind a shorter new value.
    EXPECT_EQ(host.buffer.Size(), 0u);
    writer.Write("new", 3);
    EXPECT_EQ(host.buffer.Content().Bytes(), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
    // The total is for all streams on this host, taken while writer is still open; reader
    // contributed nothing to it.
    EXPECT_EQ(host.modified, 3);
}

}  // namespace
}  // namespace kelvoro
