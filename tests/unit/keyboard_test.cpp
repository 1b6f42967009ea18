// The Linux key decoder: the keys a password entry sees for each shape of
// input bytes, and typed text turned into the bytes the entry stores.
#include <gtest/gtest.h>

#include <iconv.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/hosted/cp437table.h"
#include "platform/hosted/hosted.h"

namespace {

// Feeds byte strings to DecodeKeyBytes and DecodeTypedText and compares what comes out with
// literal tables, then checks the code page table against iconv. Keys hands a whole input to the
// decoder in a single call, so an Escape or a UTF-8 lead byte at its end counts as input that
// paused there. The bytes come back widened to int, cut to the count the decoder returned. Key
// rows carry their own KeyboardModes, because the same bytes decode differently from a terminal
// and from redirected input.
std::vector<int> Keys(const std::string& bytes, const KeyboardModes& modes) {
    uint8_t keys[64];
    size_t count = DecodeKeyBytes((const uint8_t*)bytes.data(), bytes.size(), &modes, keys,
                                  sizeof keys);
    return std::vector<int>(keys, keys + count);
}

// The rows show the order: terminal or not, then the erase and the kill character. With {1, 8, 24}
// byte 24 comes out as 21, while Redirected leaves it 24.
const KeyboardModes Terminal = {1, 127, 21};
const KeyboardModes Redirected = {0, 0, 0};
const int Untypable = UntypableScanCode;

TEST(KeyDecoder, GivesTheKeysOfEachByteShape) {
    struct Row {
        const char* shape;
        // Literals are split where a hex escape would swallow the next letter: "\x7f" "c" is DEL
        // and c, but "\x7fc" would be one escape.
        std::string bytes;
        KeyboardModes modes;
        // A key without a character takes two entries, 0 and its scan code, so ESC [ D gives 0,
        // 75. A character outside the code page gives 0 and Untypable.
        std::vector<int> keys;
    } rows[] = {
        {"CSI cursor key", "a\x1b[Db", Terminal, {'a', 0, 75, 'b'}},
        {"SS3 key", "\x1bOAx\x1bOP", Terminal, {0, 72, 'x', 0, 59}},
        {"CSI number and tilde", "\x1b[3~\x1b[5~z", Terminal, {0, 83, 0, 73, 'z'}},
        {"CSI with a modifier", "\x1b[1;5C\x1b[3;2~", Terminal, {0, 77, 0, 83}},
        {"CSI of no known key", "\x1b[200~q\x1b[?1;2cw", Terminal, {'q', 'w'}},
        {"Linux console F1 and F5", "\x1b[[A\x1b[[Er", Terminal, {0, 59, 0, 63, 'r'}},
        {"lone Escapes, Alt+key", "\x1b\x1b" "x", Terminal, {27, 27, 'x'}},
        {"Escape at a pause", "k\x1b", Terminal, {'k', 27}},
        {"DEL is Backspace", "ab\x7f" "c", Terminal, {'a', 'b', 8, 'c'}},
        {"DEL is Backspace, redirected", "ab\x7f", Redirected, {'a', 'b', 8}},
        {"Ctrl-H", "a\bb", Terminal, {'a', 8, 'b'}},
        {"Ctrl-U", "ab\x15" "c", Terminal, {'a', 'b', 21, 'c'}},
        {"terminal's own erase and kill", "ab\x08\x18", {1, 8, 24}, {'a', 'b', 8, 21}},
        {"kill character only from a terminal", "a\x18", Redirected, {'a', 24}},
        {"redirected Escape is a byte", "\x1b[D", Redirected, {27, '[', 'D'}},
        {"NUL is no key", std::string("a\0b", 3), Redirected, {'a', 'b'}},
        {"UTF-8 of two bytes", "\xc3\xa9t\xc3\x9c", Terminal, {0x82, 't', 0x9A}},
        {"UTF-8 of three bytes", "\xe2\x96\x91\xe2\x88\x9a", Redirected, {0xB0, 0xFB}},
        {"outside code page 437", "\xe2\x82\xac" "e\xf0\x9f\x98\x80", Terminal,
         {0, Untypable, 'e', 0, Untypable}},
        {"Latin-1 byte alone", "\xe9x", Terminal, {0, Untypable, 'x'}},
        {"lead byte cut short", "\xc3x", Redirected, {0, Untypable, 'x'}},
        {"lead byte at a pause", "\xc3", Terminal, {0, Untypable}},
        {"stray continuation", "\xa9y", Redirected, {0, Untypable, 'y'}},
        {"overlong form", "\xc0\xaf", Redirected, {0, Untypable, 0, Untypable}},
        {"surrogate", "\xed\xa0\x80", Redirected,
         {0, Untypable, 0, Untypable, 0, Untypable}},
        {"Enter and line feed", "a\r\n", Redirected, {'a', 13, 10}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Keys(row.bytes, row.modes), row.keys) << row.shape;
}

TEST(DecodeTypedText, StoresCodePageBytesOrRefuses) {
    struct Row {
        std::string text;
        // The number of bytes stored, or -1 when the text is refused as a whole.
        int result;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"secret", 6, {'s', 'e', 'c', 'r', 'e', 't'}},
        {"caf\xc3\xa9 \xce\xb1\xc3\x9f", 7, {'c', 'a', 'f', 0x82, ' ', 0xE0, 0xE1}},
        {"\xc2\xa0~", 2, {0xFF, '~'}},
        {"", 0, {}},
        {"x\xe2\x82\xac", -1, {}},     // the euro sign is not in the code page
        {"\xc3(", -1, {}},             // not UTF-8
        {"a\tb", -1, {}},              // a control character
        {"a\x7f", -1, {}},             // DEL, Backspace at the entry
        {std::string("a\0", 2), -1, {}},
    };
    for (const Row& row : rows) {
        uint8_t out[8] = {};
        int result = DecodeTypedText(row.text.data(), row.text.size(), out, sizeof out);
        EXPECT_EQ(result, row.result) << row.text;
        // A result of -1 would put the end of the range before its start.
        if (result >= 0)
            EXPECT_EQ(std::vector<uint8_t>(out, out + result), row.bytes) << row.text;
    }
    // Past the room the text is still checked but no longer stored.
    uint8_t out[3];
    // Four characters of two bytes each meet room for three, so the result counts bytes stored,
    // not bytes needed.
    EXPECT_EQ(DecodeTypedText("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 8, out, 3), 3);
    EXPECT_EQ(out[2], 0x82);
    // The room is full after "abc", yet the invalid fourth byte still refuses the text.
    EXPECT_EQ(DecodeTypedText("abc\xff", 4, out, 3), -1);
}

// The committed table is the C library's own conversion, byte for byte.
TEST(DecodeTypedText, TableIsTheCLibrarysCodePage437) {
    // iconv_open takes the target first. UTF-32LE writes no byte order mark, so one character
    // fills the uint32_t exactly.
    iconv_t convert = iconv_open("UTF-32LE", "CP437");
    ASSERT_NE(convert, (iconv_t)-1);
    for (int byte = 128; byte < 256; ++byte) {
        char in = (char)byte;
        uint32_t character = 0;
        // iconv advances both pointers and lowers both counts, so they are set afresh for each
        // byte.
        char* from = &in;
        char* to = (char*)&character;
        size_t inLeft = 1, outLeft = sizeof character;
        ASSERT_NE(iconv(convert, &from, &inLeft, &to, &outLeft), (size_t)-1) << byte;
        EXPECT_EQ(Cp437Upper[byte - 128], character) << byte;
        // And the decoder takes the character's UTF-8 back to the byte.
        char utf8[4];
        size_t length = character < 0x800 ? 2 : 3;
        if (length == 2) {
            // Byte 0x82 is U+00E9, which becomes 0xC3 0xA9.
            utf8[0] = (char)(0xC0 | character >> 6);
            utf8[1] = (char)(0x80 | (character & 0x3F));
        } else {
            // Byte 0xB0 is U+2591, which becomes 0xE2 0x96 0x91.
            utf8[0] = (char)(0xE0 | character >> 12);
            utf8[1] = (char)(0x80 | ((character >> 6) & 0x3F));
            utf8[2] = (char)(0x80 | (character & 0x3F));
        }
        uint8_t out = 0;
        EXPECT_EQ(DecodeTypedText(utf8, length, &out, 1), 1);
        EXPECT_EQ(out, byte);
    }
    iconv_close(convert);
}

}  // namespace
