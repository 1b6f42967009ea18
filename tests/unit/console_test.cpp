// The console's line breaking, fed the program's own messages at their
// longest: both drive letters, the longest program names and long Linux
// paths, assembled from their parts as the exit routine prints them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/frame.h"

namespace {

std::string Written;

void Collect(char c) {
    Written += c;
}

// The parts of one message, printed in turn on a fresh line state and
// released at the end, as PrintParts does.
std::string Wrap(const std::vector<std::string>& parts, LineState* line = nullptr) {
    LineState fresh = {0, 0, 1, 0, 0, 0};
    if (line == nullptr)
        line = &fresh;
    char word[LineWidth];
    Written.clear();
    for (const std::string& part : parts) {
        for (char c : part)
            PutWrapped(line, word, c, Collect);
    }
    ReleaseHeld(line, word, Collect);
    return Written;
}

std::string Joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts)
        text += part;
    return text;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\r')
            continue;
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
            continue;
        }
        line += c;
    }
    lines.push_back(line);
    return lines;
}

size_t Indent(const std::string& line) {
    size_t blanks = 0;
    while (blanks < line.size() && line[blanks] == ' ')
        ++blanks;
    return blanks;
}

// Undoes the breaks: each inserted "\r\n" and indentation was one blank, or
// nothing where a word longer than a line was cut.
void ExpectBrokenOnlyAtBlanks(const std::string& original, const std::string& wrapped) {
    std::vector<std::string> from = Lines(original);
    std::vector<std::string> to = Lines(wrapped);
    size_t at = 0;
    for (const std::string& line : from) {
        ASSERT_LT(at, to.size());
        std::string rebuilt = to[at++];
        size_t indent = Indent(line);
        while (rebuilt.size() < line.size()) {
            ASSERT_LT(at, to.size()) << wrapped;
            const std::string& next = to[at++];
            ASSERT_EQ(Indent(next), indent) << "continuation keeps the indentation:\n" << wrapped;
            std::string rest = next.substr(indent);
            if (line.compare(rebuilt.size(), 1, " ") == 0) {
                rebuilt += ' ';
                // Blanks after the break are dropped with the break.
                while (rebuilt.size() < line.size() && line[rebuilt.size()] == ' ' &&
                       (rest.empty() || rest[0] != ' '))
                    rebuilt += ' ';
            } else {
                // No blank: a word longer than a whole line.
                EXPECT_EQ(to[at - 2].size(), (size_t)LineWidth) << wrapped;
            }
            rebuilt += rest;
        }
        EXPECT_EQ(rebuilt, line) << wrapped;
    }
    EXPECT_EQ(at, to.size()) << wrapped;
}

const std::string LongPath =
    "/home/margaret-hollingsworth/projects/archive-restoration-2024/floppies/"
    "department-of-records-disk-017.img";

TEST(LineBreaking, EveryLineOfTheProgramsMessagesFitsTheScreen) {
    const std::vector<std::vector<std::string>> messages = {
        // Single texts of 80 columns or more.
        {"\r\n\r\n The password holds a character that DOS cannot type, or bytes that are "
         "not UTF-8.\r\n"},
        {"\r\n This DOS does not give VAULTIX direct access to the floppy. The disk has not "
         "been changed.\r\n"},
        {"\r\n Securing needs drive C: with 1,415,168 bytes free for its temporary file. The "
         "disk has not been changed.\r\n"},
        {"\r\n\r\n The end of the disk is in use. Copy the files off, reformat, and copy them "
         "back.\r\n"},
        {"\r\n The disk is already secured, under another password. The disk has not been "
         "changed.\r\n"},
        {"\r\n The securing of this disk was cut off, and the encrypted copy in C: that "
         "finishes it is not there.\r\n The disk has not been changed.\r\n"},
        {" Under DOSBox, mount the image for B: as the BIOS's drive alone: imgmount 1 "
         "<image> -t floppy -fs none.\r\n"},
        {"\r\n\r\n The disk is not a 1.44MB disk.\r\n", " The disk has ", "240",
         " root directory entries", "; VAULTIX needs a floppy formatted with ", "224", ".\r\n"},
        // The re-mount lines, each drive letter.
        {" Until the disk is finished, mount its image only as the BIOS's drive: imgmount ",
         "1", " <image> -t floppy -fs none.\r\n"},
        {" Mount the floppy image again (imgmount) before you use drive ", "B",
         ":; until then, files copied to ", "B", ": can overwrite the restored ones.\r\n"},
        {" Mount the floppy image again (imgmount ", "b", " <image> -t floppy) before you use "
         "drive ", "B", ": in this session.\r\n"},
        {"\r\n Not a secured floppy, or the password is wrong. The disk has not been "
         "changed.\r\n"},
        // Assembled by the exit routine: each program name, each drive letter.
        {" The disk is not finished. To finish it, run ", "the restoring VAULTIX.EXE", " ", "A:",
         " with the same password.\r\n"},
        {" The disk is not finished. To finish it, run ", "the restoring VAULTIX.EXE", " ", "b:",
         " with the same password.\r\n"},
        {" The disk is not finished. To finish it, run ", "VAULTIX.EXE", " ", "B:",
         " with the same password.\r\n"},
        {" The disk is not finished. To finish it, run ", "vaultix-restore", " ", LongPath,
         " with the same password.\r\n"},
        {" The encrypted data is kept in ",
         "/home/margaret-hollingsworth/.local/state/vaultix/TMP65535.$$$", ".\r\n"},
        {" The encrypted data is kept in ", LongPath + "/" + LongPath + "/TMP1.$$$", ".\r\n"},
        // Indented by more than one blank, and texts that already fit.
        {"\r\n\r\n   Enter your password(up to 30 characters): "},
        {"\r\n Usage: VAULTIX <1.44MB floppy drive>\r\n", "\r\n Examples: VAULTIX A:\r\n",
         "           VAULTIX B:\r\n"},
    };
    for (const std::vector<std::string>& parts : messages) {
        std::string original = Joined(parts);
        std::string wrapped = Wrap(parts);
        for (const std::string& line : Lines(wrapped))
            EXPECT_LE(line.size(), (size_t)LineWidth) << line;
        ExpectBrokenOnlyAtBlanks(original, wrapped);
        // A message that fits is printed unchanged.
        bool fits = true;
        for (const std::string& line : Lines(original))
            fits = fits && line.size() <= (size_t)LineWidth;
        if (fits)
            EXPECT_EQ(wrapped, original);
    }
}

TEST(LineBreaking, BreaksAtTheLastBlankThatFits) {
    struct Case {
        std::vector<std::string> parts;
        std::string expected;
    } cases[] = {
        {{" The disk is not finished. To finish it, run ", "the restoring VAULTIX.EXE", " ",
          "B:", " with the same password.\r\n"},
         " The disk is not finished. To finish it, run the restoring VAULTIX.EXE B: with\r\n"
         " the same password.\r\n"},
        // The drive name goes whole onto the next line with the word after
        // it, though it came in a part of its own.
        {{" The disk is not finished. To finish it, run ", "vaultix-restore", " ",
          "/tmp/floppy-7.img", ".\r\n"},
         " The disk is not finished. To finish it, run vaultix-restore /tmp/floppy-7.img.\r\n"},
        {{" The disk is not finished. To finish it, run ", "vaultix-restore", " ",
          "/tmp/some-longer-floppy.img", ".\r\n"},
         " The disk is not finished. To finish it, run vaultix-restore\r\n"
         " /tmp/some-longer-floppy.img.\r\n"},
        {{"\r\n\r\n The end of the disk is in use. Copy the files off, reformat, and copy them "
          "back.\r\n"},
         "\r\n\r\n The end of the disk is in use. Copy the files off, reformat, and copy them\r\n"
         " back.\r\n"},
        // Three blanks of indentation are kept.
        {{"   " + std::string(70, 'x') + " tail end"},
         "   " + std::string(70, 'x') + " tail\r\n   end"},
        // A word longer than a line is cut at the line's end.
        {{" " + std::string(100, 'y') + ".\r\n"},
         " " + std::string(78, 'y') + "\r\n " + std::string(22, 'y') + ".\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Wrap(c.parts), c.expected);
}

TEST(LineBreaking, CountsWhatOtherOutputPutOnTheLine) {
    // A prompt's echo, then standard output's progress line, then a text.
    LineState line = {0, 0, 1, 0, 0, 0};
    for (char c : std::string(" Percent done: 100  \r"))
        NoteWritten(&line, c);
    EXPECT_EQ(line.column, 0);
    for (char c : std::string(76, '*'))
        NoteWritten(&line, c);
    EXPECT_EQ(Wrap({" and more"}, &line), "\r\nand more");
    NoteWritten(&line, '\b');
    EXPECT_EQ(line.column, 7);
}

}  // namespace
