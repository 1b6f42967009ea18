// A DOS test program: BIOS sector transfers with buffers that cross a 64 KB
// physical boundary, compared with transfers into buffers that do not.
// Exit code 0 when they agree, 1 when not, 2 when no boundary lies within
// reach of the program's data segment where it was loaded.
#include "frame/frame.h"
#include "platform/dos/dos.h"
#include "platform/platform.h"

enum { Sector = 512, TrackSectors = 18, TrackBytes = TrackSectors * Sector, IntoBuffer = 256 };
// The written sector: track 0, head 0, the track's last sector.
enum { WrittenSector = 18 };

// Most of the data segment, so that the segment's one 64 KB boundary very
// probably lies inside it.
enum { AreaSize = 56 * 1024 };
static uint8_t Area[AreaSize];

[[noreturn]] static void Finish(const char* text, uint8_t code) {
    ConsolePrint(text);
    ExitProcess(code);
}

void RunProgram(int, char**) {
    uint32_t start = PhysicalAddress(Area);
    uint32_t boundary = (start | 0xFFFF) + 1;
    if (boundary - start < IntoBuffer || boundary - start + TrackBytes > AreaSize)
        Finish("\r\nNo boundary within reach.\r\n", 2);
    uint8_t* crossing = Area + (boundary - start - IntoBuffer);
    // The reference lies wholly on the larger side of the crossing buffer.
    uint8_t* reference = crossing - Area >= TrackBytes ? Area : crossing + TrackBytes;
    if (PhysicalAddress(reference) >> 16 != PhysicalAddress(reference + TrackBytes - 1) >> 16)
        Finish("\r\nNo reference buffer.\r\n", 2);

    if (BiosReset(1) != 0 || BiosReadSectors(1, 0, 0, 1, TrackSectors, reference) != 0)
        Finish("\r\nReference read failed.\r\n", 1);
    memset(crossing, 0, TrackBytes);
    if (BiosReadSectors(1, 0, 0, 1, TrackSectors, crossing) != 0)
        Finish("\r\nTrack read across the boundary failed.\r\n", 1);
    if (memcmp(crossing, reference, TrackBytes) != 0)
        Finish("\r\nTrack read across the boundary differs.\r\n", 1);
    memset(crossing, 0, Sector);
    if (BiosReadSectors(1, 0, 0, 1, 1, crossing) != 0 || memcmp(crossing, reference, Sector) != 0)
        Finish("\r\nSector read across the boundary failed.\r\n", 1);

    for (uint16_t i = 0; i < Sector; ++i)
        crossing[i] = (uint8_t)(i * 7 + 3);
    if (BiosWriteSectors(1, 0, 0, WrittenSector, 1, crossing) != 0)
        Finish("\r\nSector write across the boundary failed.\r\n", 1);
    if (BiosReadSectors(1, 0, 0, WrittenSector, 1, reference) != 0 ||
        memcmp(reference, crossing, Sector) != 0)
        Finish("\r\nSector written across the boundary reads back wrong.\r\n", 1);
    Finish("\r\nTransfers across the boundary agree.\r\n", 0);
}
