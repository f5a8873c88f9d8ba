// test_parsing.cpp - what the core reads from outside: Content-Range
// values, the heads of HTTP answers, Retry-After, addresses in messages,
// and archive headers found in raw bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ArchiveHeader.h"
#include "ContentRange.h"
#include "HttpAnswer.h"
#include "TestArchive.h"
#include "UrlText.h"

namespace brevik {
namespace repair {
namespace {

using repairtest::Bytes;

TEST(ContentRangeTest, ParsesWhatServersSend) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t first, last, total;
    } cases[] = {
        {"bytes 0-99/1234", true, 0, 99, 1234},
        {"bytes 100-100/101", true, 100, 100, 101},
        {"  BYTES   7-8/9  ", true, 7, 8, 9},
        {"bytes 0-18446744073709551614/18446744073709551615", true, 0, 18446744073709551614ull,
         18446744073709551615ull},
        {"bytes 0-99/*", false, 0, 0, 0},                     // unknown total
        {"bytes */1234", false, 0, 0, 0},                     // unsatisfied range
        {"bytes 99-0/1234", false, 0, 0, 0},                  // backwards
        {"bytes 0-1234/1234", false, 0, 0, 0},                // past the end
        {"bytes 0-99/18446744073709551616", false, 0, 0, 0},  // overflow
        {"bytes=0-99/1234", false, 0, 0, 0},
        {"items 0-99/1234", false, 0, 0, 0},
        {"bytes 0-99/1234, 200-299/1234", false, 0, 0, 0},
        {"bytes -1-99/1234", false, 0, 0, 0},
        {"bytes0-99/1234", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ContentRange range;
        EXPECT_EQ(ParseContentRange(c.text, &range), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(range.first, c.first) << c.text;
        EXPECT_EQ(range.last, c.last) << c.text;
        EXPECT_EQ(range.total, c.total) << c.text;
    }
}

HttpHead Partial(const char* range, int64_t length = -1) {
    HttpHead head;
    head.status = 206;
    head.contentRange = range;
    head.contentLength = length;
    head.etag = "\"abc\"";
    head.lastModified = "Sun, 06 Nov 1994 08:49:37 GMT";
    return head;
}

TEST(HttpAnswerTest, OnlyThePartAskedForIsTaken) {
    const Expectation none;
    HeadVerdict verdict = JudgeHead(Partial("bytes 100-199/1000", 100), "http://m/a.qov", 100, 100, none);
    EXPECT_TRUE(verdict.accepted) << verdict.message;
    EXPECT_EQ(verdict.answered, 100u);
    EXPECT_EQ(verdict.fileSize, 1000u);
    EXPECT_EQ(verdict.validator, "\"abc\"; Sun, 06 Nov 1994 08:49:37 GMT");
    struct Case {
        HttpHead head;
        FetchStatus status;
        const char* says;
    } cases[] = {
        {Partial("bytes 100-198/1000"), FetchStatus::kFailed, "answered with bytes 100-198 of 1000"},
        {Partial("bytes 0-99/*"), FetchStatus::kFailed, "unusable Content-Range"},
        {Partial("bytes 100-199/1000", 5100), FetchStatus::kFailed, "announces 5100 bytes"},
        {Partial("bytes 100-199/2000", 100), FetchStatus::kChanged, "now has 2000 bytes, not 1000"},
    };
    Expectation probed;
    probed.fileSize = 1000;
    for (const Case& c : cases) {
        verdict = JudgeHead(c.head, "http://m/a.qov", 100, 100, probed);
        EXPECT_FALSE(verdict.accepted) << c.says;
        EXPECT_EQ(verdict.status, c.status) << c.says;
        EXPECT_NE(verdict.message.find(c.says), std::string::npos) << verdict.message;
    }
    HttpHead several = Partial("bytes 100-199/1000");
    several.contentType = "multipart/byteranges; boundary=x";
    EXPECT_EQ(JudgeHead(several, "n", 100, 100, none).status, FetchStatus::kFailed);
    // Another ETag or Last-Modified than the probe saw: the file changed.
    probed.validator = "\"old\"; Sun, 06 Nov 1994 08:49:37 GMT";
    verdict = JudgeHead(Partial("bytes 100-199/1000"), "n", 100, 100, probed);
    EXPECT_EQ(verdict.status, FetchStatus::kChanged);
}

TEST(HttpAnswerTest, StatusesArePassingOrFinal) {
    HttpHead head;
    for (long code : {408L, 429L, 500L, 502L, 503L, 504L}) {
        head.status = code;
        head.retryAfterMs = 2000;
        const HeadVerdict verdict = JudgeHead(head, "http://m/a.qov", 0, 10, Expectation());
        EXPECT_EQ(verdict.status, FetchStatus::kRetry) << code;
        EXPECT_EQ(verdict.retryAfterMs, 2000) << code;
        EXPECT_NE(verdict.message.find("http://m/a.qov (bytes 0-9): HTTP " + std::to_string(code)),
                  std::string::npos);
    }
    for (long code : {404L, 403L, 410L, 401L, 416L, 302L}) {
        head.status = code;
        EXPECT_EQ(JudgeHead(head, "n", 0, 10, Expectation()).status, FetchStatus::kFailed) << code;
    }
    head.status = 200;
    const HeadVerdict whole = JudgeHead(head, "http://m/a.qov", 0, 10, Expectation());
    EXPECT_EQ(whole.status, FetchStatus::kFailed);
    EXPECT_NE(whole.message.find("does not serve ranges"), std::string::npos);
}

TEST(HttpAnswerTest, RetryAfterInSecondsOrAsADate) {
    const std::time_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(ParseRetryAfter("120", now), 120000);
    EXPECT_EQ(ParseRetryAfter("0", now), 0);
    EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:50:07 GMT", now), 30000);
    EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:00:00 GMT", now), 0) << "a date past";
    EXPECT_EQ(ParseRetryAfter("Thu, 01 Jan 1970 00:00:00 GMT", 0), 0);
    for (const char* bad : {"", "-5", "1.5", "soon", "12345678901", "Sun, 06 Nov 1994 08:49:37 UTC",
                            "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 36 Nov 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 25:49:37 GMT"}) {
        EXPECT_EQ(ParseRetryAfter(bad, now), -1) << bad;
    }
}

TEST(ContentRangeTest, AnswersOnlyTheRangeAskedFor) {
    const ContentRange exact{100, 199, 1000};
    EXPECT_TRUE(AnswersRequest(exact, 100, 100));
    EXPECT_FALSE(AnswersRequest(exact, 100, 99));   // more than asked
    EXPECT_FALSE(AnswersRequest(exact, 100, 101));  // less, though the file has more
    EXPECT_FALSE(AnswersRequest(exact, 99, 101));   // another start
    // A request past the end of the file is answered up to its end.
    const ContentRange tail{900, 999, 1000};
    EXPECT_TRUE(AnswersRequest(tail, 900, 5000));
    EXPECT_FALSE(AnswersRequest(tail, 900, 99));
    EXPECT_FALSE(AnswersRequest(exact, 100, 0));
    EXPECT_FALSE(AnswersRequest(ContentRange{UINT64_MAX - 1, UINT64_MAX - 1, UINT64_MAX}, UINT64_MAX, 2));
}

TEST(UrlTextTest, MessagesCarryNoCredentialsNorQuery) {
    EXPECT_EQ(RedactUrl("https://user:secret@cdn.example:8443/game/data.qov?token=abc#x"),
              "https://cdn.example:8443/game/data.qov?...");
    EXPECT_EQ(RedactUrl("http://a@b@host/x"), "http://host/x");
    EXPECT_EQ(RedactUrl("http://host"), "http://host");
    EXPECT_EQ(RedactUrl("http://host?sig=1"), "http://host?...");
    EXPECT_EQ(RedactUrl("/games/mirror.qov"), "/games/mirror.qov");
    EXPECT_TRUE(IsHttpUrl("HTTPS://host/x"));
    EXPECT_TRUE(IsHttpUrl("http://host/x"));
    EXPECT_FALSE(IsHttpUrl("ftp://host/x"));
    EXPECT_FALSE(IsHttpUrl("http:/host"));
    EXPECT_FALSE(IsHttpUrl("mirror.qov"));
}

class HeaderTest : public ::testing::Test {
protected:
    void SetUp() override { mirror = repairtest::MakeMirror(dir.File("m.qov"), 6, 20000, 3); }
    repairtest::TempDir dir;
    repairtest::MirrorArchive mirror;
};

TEST_F(HeaderTest, FindsTheHeaderTheLibraryReads) {
    ArchiveHeader header;
    ASSERT_EQ(FindHeader(mirror.bytes.data(), mirror.bytes.size(), 65536, 0, mirror.bytes.size(), &header),
              HeaderFound::kFound);
    EXPECT_EQ(header.headerOffset, mirror.info.HeaderOffset);
    EXPECT_EQ(header.archiveSize, mirror.info.ArchieveSize);
    EXPECT_EQ(header.hetPos, mirror.info.HetTablePos64);
    EXPECT_EQ(header.hetSize, mirror.info.HetTableSize64);
    EXPECT_EQ(header.betPos, mirror.info.BetTablePos64);
    EXPECT_EQ(header.betSize, mirror.info.BetTableSize64);
    EXPECT_EQ(header.pieceTablePos, mirror.info.MD5TablePos64);
    EXPECT_EQ(header.pieceTableSize, mirror.info.MD5TableSize64);
    EXPECT_EQ(header.mapPos, mirror.info.BitmapPos64);
    EXPECT_EQ(header.mapSize, mirror.info.BitmapSize64);
    EXPECT_EQ(header.pieceSize, mirror.pieceSize);
    EXPECT_EQ(0, std::memcmp(header.digest, mirror.info.MD5_QOVHeader, 16));
    PieceLayout layout;
    std::string why;
    ASSERT_TRUE(CheckHeaderLayout(header, mirror.bytes.size(), &layout, &why)) << why;
    EXPECT_EQ(layout.pieceCount, mirror.pieceCount);
    // The structure: the header, then the two tables, inside the pieces.
    const std::vector<ByteRange> ranges = StructureRanges(header);
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].position, 0u);
    EXPECT_EQ(ranges[1].position, mirror.info.HetTablePos64);
    EXPECT_EQ(ranges[2].position + ranges[2].length, mirror.info.BetTablePos64 + mirror.info.BetTableSize64);
}

TEST_F(HeaderTest, SearchesAtEvery512BytesAndTellsADamagedHeader) {
    // Behind 1536 bytes of something else, in a window that starts later.
    Bytes shifted(1536 + mirror.bytes.size(), 0xEE);
    std::copy(mirror.bytes.begin(), mirror.bytes.end(), shifted.begin() + 1536);
    ArchiveHeader header;
    EXPECT_EQ(FindHeader(shifted.data(), shifted.size(), 1024, 0, shifted.size(), &header),
              HeaderFound::kAbsent);
    EXPECT_EQ(FindHeader(shifted.data() + 1024, shifted.size() - 1024, 1024, 1024, shifted.size(), &header),
              HeaderFound::kFound);
    EXPECT_EQ(header.headerOffset, 1536u);
    // A flipped bit in a field: the digest tells.
    Bytes damaged = mirror.bytes;
    damaged[13] ^= 1;
    EXPECT_EQ(FindHeader(damaged.data(), damaged.size(), 65536, 0, damaged.size(), &header),
              HeaderFound::kCorrupt);
    // No signature at all.
    Bytes zeros(8192, 0);
    EXPECT_EQ(FindHeader(zeros.data(), zeros.size(), 8192, 0, zeros.size(), &header), HeaderFound::kAbsent);
    // A signature at the very end of the file, with its fields cut off: a
    // zero digest is not checked (as in the library), the layout tells.
    Bytes cut(mirror.bytes.begin(), mirror.bytes.begin() + 100);
    ASSERT_EQ(FindHeader(cut.data(), cut.size(), 65536, 0, cut.size(), &header), HeaderFound::kFound);
    PieceLayout layout;
    std::string why;
    EXPECT_FALSE(CheckHeaderLayout(header, cut.size(), &layout, &why));
}

TEST_F(HeaderTest, RefusesLayoutsThatDoNotFit) {
    ArchiveHeader good;
    ASSERT_EQ(FindHeader(mirror.bytes.data(), mirror.bytes.size(), 65536, 0, mirror.bytes.size(), &good),
              HeaderFound::kFound);
    PieceLayout layout;
    std::string why;
    EXPECT_FALSE(CheckHeaderLayout(good, good.pieceTablePos + 10, &layout, &why)) << "table past the end";
    ArchiveHeader header = good;
    header.pieceSize = 0;
    EXPECT_FALSE(CheckHeaderLayout(header, mirror.bytes.size(), &layout, &why));
    header = good;
    header.pieceSize = NQOV_MAX_PIECE_SIZE + 1;
    EXPECT_FALSE(CheckHeaderLayout(header, mirror.bytes.size(), &layout, &why));
    header = good;
    header.pieceTableSize += 16;
    EXPECT_FALSE(CheckHeaderLayout(header, mirror.bytes.size(), &layout, &why));
    header = good;
    header.pieceTablePos = good.archiveSize - 16;  // inside the pieces
    EXPECT_FALSE(CheckHeaderLayout(header, mirror.bytes.size(), &layout, &why));
    header = good;
    header.archiveSize = 1ull << 62;  // a table of 2^50 digests is never loaded
    header.pieceSize = 4096;
    EXPECT_FALSE(CheckHeaderLayout(header, UINT64_MAX, &layout, &why));
    header = good;
    header.mapPos = UINT64_MAX - 2;
    EXPECT_FALSE(CheckHeaderLayout(header, mirror.bytes.size(), &layout, &why));
    // Table ranges that run past 2^64 are clipped, not wrapped.
    header = good;
    header.headerOffset = 512;
    header.hetPos = UINT64_MAX - 100;
    header.hetSize = 1000;
    for (const ByteRange& range : StructureRanges(header)) {
        EXPECT_LE(range.length, UINT64_MAX - range.position);
    }
}

}  // namespace
}  // namespace repair
}  // namespace brevik
