// A DOS test program: absolute sector transfers on drive C:, a volume too
// large for the register form, so they take the large-volume packet form.
// Reads logical sectors 0 and 70,000 into B:\SECTORS.BIN and writes a
// pattern to sector 70,001. Exit code 0 when every call succeeded.
#include "frame/frame.h"
#include "platform/platform.h"

enum { Sector = 512, DriveC = 2, FarSector = 70000 };

static uint8_t Buffer[2 * Sector];

[[noreturn]] static void Finish(const char* text, uint8_t code) {
    ConsolePrint(text);
    ExitProcess(code);
}

void RunProgram(int, char**) {
    if (AbsoluteRead(DriveC, 1, 0, Buffer) != 0 ||
        AbsoluteRead(DriveC, 1, FarSector, Buffer + Sector) != 0)
        Finish("\r\nRead failed.\r\n", 1);
    FileStream* out = OpenStream("B:\\SECTORS.BIN", "wb");
    if (out == 0 || WriteStream(out, Buffer, sizeof Buffer) != sizeof Buffer ||
        CloseStream(out) != 0)
        Finish("\r\nWriting the file failed.\r\n", 1);
    for (uint16_t i = 0; i < Sector; ++i)
        Buffer[i] = (uint8_t)(i ^ 0xA5);
    if (AbsoluteWrite(DriveC, 1, FarSector + 1, Buffer) != 0)
        Finish("\r\nWrite failed.\r\n", 1);
    Finish("\r\nLarge-volume transfers done.\r\n", 0);
}
