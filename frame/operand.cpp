// The drive operand and the mode flag as the program's own file holds it:
// read for the dispatch (entry/) and for the Linux command line alike.
#include "frame/frame.h"
#include "platform/platform.h"

void ParseDriveOperand(const char* operand, DriveOperand* parsed) {
    char letter = operand[0];
    char lower = (char)(letter | 0x20);
    parsed->letter = letter;
    parsed->drive = lower == 'a' ? 0 : lower == 'b' ? 1 : NoDrive;
    parsed->isLetter = lower >= 'a' && lower <= 'z';
    parsed->colon = letter != 0 && operand[1] == ':';
    parsed->bare = parsed->colon && operand[2] == 0;
}

int ReadModeFlag(const char* path) {
    FileStream* file = OpenStream(path, "rb");
    if (file == 0)
        return -1;
    SeekStream(file, VAULTIX_MODE_FLAG_OFFSET, SeekFromStart);
    int flag = ReadStreamByte(file);
    CloseStream(file);
    return flag < 0 ? -2 : flag;
}
