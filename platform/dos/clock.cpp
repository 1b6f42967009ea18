// The date and time of day as DOS keeps them, for directory entries.
#include "platform/dos/dos.h"
#include "platform/platform.h"

uint32_t FileDateTime() {
    Registers r;
    // Get Date: CX = year, DH = month, DL = day
    CallDosWith(&r, 0x2A00);
    uint16_t year = r.cx < 1980 ? 0 : (uint16_t)(r.cx - 1980);
    uint16_t date = (uint16_t)(year << 9 | r.dh << 5 | r.dl);
    // Get Time: CH = hour, CL = minute, DH = second
    CallDosWith(&r, 0x2C00);
    uint16_t time = (uint16_t)(r.ch << 11 | r.cl << 5 | r.dh >> 1);
    return (uint32_t)date << 16 | time;
}
