// Console output (UTF-8 to UTF-16 chunks) and the levelled log, against the firmware stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/console.h"
#include "firmware/log.h"
#include "tests/firmware_standin/firmware_standin.h"

namespace {

using standin::service;

class Console : public ::testing::Test {
protected:
    // Some tests leave another threshold behind, while others rely on 7 without setting it.
    void TearDown() override { log_threshold = 7; }

    // Sizes are in UTF-16 units, one entry for each write that the console accepted; a failed
    // write leaves no entry.
    std::vector<size_t> chunk_sizes() const
    {
        std::vector<size_t> sizes;
        for (const std::u16string& chunk : fw.console_chunks())
            sizes.push_back(chunk.size());
        return sizes;
    }

    standin::firmware fw{1 * standin::MiB};
};

std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

std::u16string repeat16(char16_t c, size_t n)
{
    return std::u16string(n, c);
}

// --- Chunking ---

struct chunk_case {
    const char* what;
    std::string text;
    std::vector<size_t> chunks;
    std::u16string units;
};

TEST_F(Console, WritesInChunksThatKeepPairsTogether)
{
    // A chunk is written once it holds 126 units or more, so 300 units go out as 126, 126 and 48.
    // A line feed or a character beyond U+FFFF adds two units at once: after 125 units the chunk
    // grows to 127 instead of being split between CR and LF or inside the pair.
    const chunk_case cases[] = {
        {"300 ASCII bytes", repeat('a', 300), {126, 126, 48}, repeat16(u'a', 300)},
        {"126 bytes flush at once", repeat('a', 126), {126}, repeat16(u'a', 126)},
        {"a line feed after 125 units travels with its CR", repeat('a', 125) + "\nb", {127, 1},
         repeat16(u'a', 125) + u"\r\nb"},
        {"a line feed after 124 units", repeat('a', 124) + "\nb", {126, 1},
         repeat16(u'a', 124) + u"\r\nb"},
        {"a surrogate pair after 125 units", repeat('a', 125) + "\xf0\x9f\x98\x80" "b", {127, 1},
         repeat16(u'a', 125) + u"\xd83d\xde00" u"b"},
        {"a pair that exactly ends the text", repeat('a', 125) + "\xf0\x9f\x98\x80", {127},
         repeat16(u'a', 125) + u"\xd83d\xde00"},
        {"short text", "hi", {2}, u"hi"},
    };
    for (const chunk_case& c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_console();
        console_write_utf8(c.text.c_str());
        EXPECT_EQ(chunk_sizes(), c.chunks);
        EXPECT_EQ(fw.console_utf16(), c.units);
        // 127 is the most a chunk can reach: 125 units and one two-unit addition.
        for (const std::u16string& chunk : fw.console_chunks())
            EXPECT_LE(chunk.size(), 127u);
    }
}

TEST_F(Console, EmptyTextDoesNotCallTheConsole)
{
    console_write_utf8("");
    EXPECT_EQ(fw.calls(service::output_string), 0u);
}

TEST_F(Console, PutsCarriageReturnBeforeEveryLineFeed)
{
    // A carriage return already in the text is not recognised: "\r\n" comes out as "\r\r\n".
    console_write_utf8("a\nb\r\n\n");
    EXPECT_EQ(fw.console_utf16(), u"a\r\nb\r\r\n\r\n");
}

// --- UTF-8 decoding ---

struct decode_case {
    const char* what;
    std::string bytes;
    std::u16string units;
};

// A sequence that is not accepted is not replaced by U+FFFD: each of its bytes becomes the unit of
// the same number.
TEST_F(Console, DecodesShortestFormUtf8AndPassesOtherBytesThrough)
{
    // For the surrogate pair, U+1F600 less 0x10000 is 0xf600; its upper ten bits 0x3d give d83d
    // and its lower ten bits 0x200 give de00. After a broken lead byte decoding resumes at the
    // very next byte, so "\xe2\xc3\xa9" still yields U+00E9. The overlong NUL must not decode to a
    // zero unit, which would end the UTF-16 string early.
    const decode_case cases[] = {
        {"two-byte sequence", "\xc3\xa9", u"\x00e9"},
        {"three-byte sequence", "\xe2\x82\xac", u"\x20ac"},
        {"four-byte sequence becomes a surrogate pair", "\xf0\x9f\x98\x80", u"\xd83d\xde00"},
        {"largest scalar value", "\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
        {"U+FFFF", "\xef\xbf\xbf", u"\xffff"},
        {"U+0080, shortest two-byte form", "\xc2\x80", u"\x0080"},
        {"overlong two-byte NUL", "\xc0\x80", u"\x00c0\x0080"},
        {"overlong three-byte form", "\xe0\x81\xbf", u"\x00e0\x0081\x00bf"},
        {"overlong four-byte form", "\xf0\x8f\xbf\xbf", u"\x00f0\x008f\x00bf\x00bf"},
        {"encoded surrogate", "\xed\xa0\x80", u"\x00ed\x00a0\x0080"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", u"\x00f4\x0090\x0080\x0080"},
        {"lone continuation byte", "\x80", u"\x0080"},
        {"lead byte F8", "\xf8", u"\x00f8"},
        {"lead byte FE and FF", "\xfe\xff", u"\x00fe\x00ff"},
        {"broken by an ASCII byte", "\xe2\x82" "A", u"\x00e2\x0082" u"A"},
        {"a sequence starting inside a broken one", "\xe2\xc3\xa9", u"\x00e2\x00e9"},
        {"cut by the end of the text", "x\xf0\x9f\x98", u"x\x00f0\x009f\x0098"},
        {"control bytes as they are", "\x01\x7f", u"\x0001\x007f"},
    };
    for (const decode_case& c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_console();
        console_write_utf8(c.bytes.c_str());
        EXPECT_EQ(fw.console_utf16(), c.units);
    }
}

// --- The UTF-16 writer ---

TEST_F(Console, Utf16WriterPassesConOutAndReturnsItsStatus)
{
    EXPECT_EQ(console_write_utf16(u"x"), EFI_SUCCESS);
    // The number counts calls from the start of the test: the write of "x" was the first, so the
    // write of "y" fails.
    fw.fail_call(service::output_string, 2, EFI_DEVICE_ERROR);
    EXPECT_EQ(console_write_utf16(u"y"), EFI_DEVICE_ERROR);
    EXPECT_EQ(fw.console_utf16(), u"x");
    EXPECT_TRUE(fw.unexpected_calls().empty());  // This was the system table's ConOut
}

TEST_F(Console, ConsoleErrorsDoNotStopTheRestOfTheText)
{
    // The 300 bytes make three chunks. The first is lost, yet all three calls are made and the
    // last two chunks arrive.
    fw.fail_call(service::output_string, 1, EFI_DEVICE_ERROR);
    console_write_utf8(repeat('a', 300).c_str());
    EXPECT_EQ(fw.calls(service::output_string), 3u);
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(chunk_sizes(), (std::vector<size_t>{126, 48}));
}

TEST_F(Console, NoConOutMeansNoOutput)
{
    fw.remove_console_out();
    // The status is produced without a call to the service, as the count of 0 below shows.
    EXPECT_EQ(console_write_utf16(u"x"), EFI_UNSUPPORTED);
    console_write_utf8("text");
    EXPECT_EQ(fw.calls(service::output_string), 0u);
}

// --- Levels and thresholds ---

struct level_case {
    const char* what;
    int32_t threshold;
    const char* format;
    std::string printed;
    // The length of the formatted body. The level marker, the "EFI stub: " prefix and the added
    // carriage return are not counted: "info\n" gives 5. A suppressed message gives 0.
    int32_t result;
};

TEST_F(Console, PrintsMessagesBelowTheThreshold)
{
    // A level prints only when it is below the threshold, so errors still pass at 4 while warnings
    // do not. Text without a level and continuations ignore the threshold and get no prefix. The
    // byte 0x01 is a marker only before a valid level; before '8' or 'a' it is printed and counted
    // as text. These literals are split so that the next character is not read into the
    // hexadecimal escape.
    const level_case cases[] = {
        {"debug under the initial threshold", 7, LOG_DEBUG "DEBUG: d\n", "", 0},
        {"debug after \"debug\"", 10, LOG_DEBUG "DEBUG: d\n", "EFI stub: DEBUG: d\r\n", 9},
        {"information under 7", 7, LOG_INFO "info\n", "EFI stub: info\r\n", 5},
        {"level 0 under 7", 7, "\x01" "0" "zero", "EFI stub: zero", 4},
        {"warning after \"quiet\"", 4, LOG_WARNING "WARNING: w\n", "", 0},
        {"information after \"quiet\"", 4, LOG_INFO "info\n", "", 0},
        {"error after \"quiet\"", 4, LOG_ERROR "ERROR: e\n", "EFI stub: ERROR: e\r\n", 9},
        {"error under 7", 7, LOG_ERROR "ERROR: e\n", "EFI stub: ERROR: e\r\n", 9},
        {"no level under 4", 4, "plain\n", "plain\r\n", 6},
        {"no level under 7", 7, "plain\n", "plain\r\n", 6},
        {"no level under 10", 10, "plain\n", "plain\r\n", 6},
        {"continuation under 4", 4, LOG_CONTINUE "more\n", "more\r\n", 5},
        {"continuation under 10", 10, LOG_CONTINUE "more\n", "more\r\n", 5},
        {"0x01 then '8' is text", 7, "\x01" "8x", "\x01" "8x", 3},
        {"0x01 then a letter is text", 4, "\x01" "ab", "\x01" "ab", 3},
        {"a levelled empty text prints only the prefix", 7, LOG_INFO "", "EFI stub: ", 0},
    };
    for (const level_case& c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_console();
        log_threshold = c.threshold;
        EXPECT_EQ(log_message(c.format), c.result);
        EXPECT_EQ(fw.console_text(), c.printed);
    }
}

TEST_F(Console, SuppressedMessageCallsNothing)
{
    EXPECT_EQ(log_message(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
                          0x40208000u, 0x40203000u),
              0);
    EXPECT_EQ(fw.calls(service::output_string), 0u);

    // The same message with a higher threshold, to show that the level alone held it back.
    log_threshold = 10;
    log_message(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", 0x40208000u,
                0x40203000u);
    EXPECT_EQ(fw.console_text(),
              "EFI stub: DEBUG: image addr == 0x40208000, reserve_addr == 0x40203000\r\n");
}

TEST_F(Console, EmptyLevelledBodyDoesNotReachTheConsole)
{
    log_message(LOG_INFO "");
    // Prefix and body are separate writes, and an empty body makes none.
    EXPECT_EQ(fw.calls(service::output_string), 1u);  // "EFI stub: " only
}

TEST_F(Console, FormatsTheArguments)
{
    // 33 is the length after formatting, with the final line feed: 32 visible characters and 1.
    EXPECT_EQ(log_message(LOG_ERROR "ERROR: %s failed: %u\n", "allocate_pool()", 9u), 33);
    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: allocate_pool() failed: 9\r\n");
}

// --- Truncation ---

TEST_F(Console, CutsLongMessagesAndSaysSo)
{
    // The limit of 255 bytes applies to the formatted body alone: a levelled message still gets
    // its whole prefix in front of 255 bytes. A cut message returns -1 instead of a length and
    // ends with the notice on the same line.
    struct {
        const char* what;
        const char* prefix;
        size_t length;
        std::string printed;
        int32_t result;
    } cases[] = {
        {"255 bytes print whole", "", 255, repeat('m', 255), 255},
        {"256 bytes are cut to 255", "", 256, repeat('m', 255) + "[Message truncated]\r\n", -1},
        {"a levelled 256-byte message", LOG_WARNING, 256,
         "EFI stub: " + repeat('m', 255) + "[Message truncated]\r\n", -1},
        {"far too long", "", 1000, repeat('m', 255) + "[Message truncated]\r\n", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fw.clear_console();
        // The level marker has to stand at the start of the format. The long text comes in through
        // %s, so the format itself stays short and only the formatted result exceeds the limit.
        std::string format = std::string(c.prefix) + "%s";
        std::string body = repeat('m', c.length);
        EXPECT_EQ(log_message(format.c_str(), body.c_str()), c.result);
        EXPECT_EQ(fw.console_text(), c.printed);
    }
}

}  // namespace
