// The small volume's FAT: the rules of fat/fat12.h.
#include "fat/fat12.h"

#include "disk/layout.h"

// Entries 0 and 1 hold the head, F0 FF FF.
static uint16_t StubFatEntry(uint16_t cluster) {
    if (cluster < FirstCluster)
        return (uint16_t)(cluster == 0 ? 0xF00 | FatHead[0] : 0xFFF);
    return cluster >= StubBadFirstCluster && cluster <= StubBadLastCluster ? FatBadCluster : 0;
}

// Entries 2k and 2k + 1 lie in bytes 3k to 3k + 2.
uint8_t StubFatByte(uint16_t offset) {
    uint16_t pair = (uint16_t)(offset / 3);
    uint16_t even = StubFatEntry((uint16_t)(2 * pair));
    uint16_t odd = StubFatEntry((uint16_t)(2 * pair + 1));
    switch (offset % 3) {
    case 0:
        return (uint8_t)even;
    case 1:
        return (uint8_t)(even >> 8 | (odd & 0x0F) << 4);
    default:
        return (uint8_t)(odd >> 4);
    }
}
