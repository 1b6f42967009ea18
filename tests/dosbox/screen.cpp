// A DOS test program: writes the text screen, 80 columns by 25 rows of
// characters, to the file named by its argument, one line per row with
// its trailing blanks dropped. Exit code 0 when the file was written.
#include "platform/dos/dos.h"
#include "platform/platform.h"

enum { Columns = 80, Rows = 25, TextSegment = 0xB800 };

static char Line[Columns + 2];

void RunProgram(int argc, char** argv) {
    if (argc < 2)
        ExitProcess(1);
    FileStream* file = OpenStream(argv[1], "wb");
    if (file == 0)
        ExitProcess(1);
    for (uint16_t row = 0; row < Rows; ++row) {
        uint16_t length = 0;
        for (uint16_t column = 0; column < Columns; ++column) {
            char c = (char)ReadFarByte(TextSegment, (uint16_t)((row * Columns + column) * 2));
            Line[column] = c == 0 ? ' ' : c;
            if (Line[column] != ' ')
                length = (uint16_t)(column + 1);
        }
        Line[length] = '\r';
        Line[length + 1] = '\n';
        if (WriteStream(file, Line, length + 2u) != length + 2u)
            ExitProcess(1);
    }
    ExitProcess(CloseStream(file) == 0 ? 0 : 1);
}
