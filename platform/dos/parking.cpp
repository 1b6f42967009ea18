// Parked tracks: a block of conventional memory beyond the program's own,
// taken from DOS at the first ask and one track of 18 sectors a slot. The
// block goes back to DOS with the process. The core reaches it only by
// copying whole pieces in and out, since its pointers reach the data
// segment alone.
#include "platform/dos/dos.h"
#include "platform/platform.h"

enum {
    SlotBytes = 18 * 512,
    SlotParagraphs = SlotBytes / 16,
    MostSlots = 12,
    // Fewer than two slots would not let one read's pieces wait.
    LeastSlots = 2
};

static uint16_t SlotSegment;
static uint16_t Slots;
static uint8_t Asked;

static int TakeBlock(uint16_t paragraphs, uint16_t* segment, uint16_t* largest) {
    Registers r;
    PrepareRegisters(&r);
    r.ax = 0x4800;
    r.bx = paragraphs;
    if (CallDos(&r) != 0) {
        *largest = r.bx;
        return 0;
    }
    *segment = r.ax;
    return 1;
}

uint16_t ParkingSlots() {
    if (Asked)
        return Slots;
    Asked = 1;
    uint16_t segment = 0, largest = 0;
    uint16_t wanted = MostSlots;
    if (!TakeBlock((uint16_t)(wanted * SlotParagraphs), &segment, &largest)) {
        wanted = (uint16_t)(largest / SlotParagraphs);
        if (wanted < LeastSlots || !TakeBlock((uint16_t)(wanted * SlotParagraphs), &segment, &largest))
            return 0;
    }
    SlotSegment = segment;
    Slots = wanted;
    return Slots;
}

void ParkSectors(uint16_t slot, const uint8_t* sectors, uint16_t count) {
    uint32_t from = (uint16_t)(uintptr_t)sectors, to = 0, bytes = (uint32_t)count * 512;
    uint16_t segment = (uint16_t)(SlotSegment + slot * SlotParagraphs);
    asm volatile(
        "pushw %%es\n\t"
        "movw %w3, %%es\n\t"
        "cld\n\t"
        "rep movsb\n\t"
        "popw %%es"
        : "+S"(from), "+D"(to), "+c"(bytes)
        : "r"(segment)
        : "memory");
}

void UnparkSectors(uint16_t slot, uint8_t* sectors, uint16_t count) {
    uint32_t from = 0, to = (uint16_t)(uintptr_t)sectors, bytes = (uint32_t)count * 512;
    uint16_t segment = (uint16_t)(SlotSegment + slot * SlotParagraphs);
    asm volatile(
        "pushw %%ds\n\t"
        "movw %w3, %%ds\n\t"
        "cld\n\t"
        "rep movsb\n\t"
        "popw %%ds"
        : "+S"(from), "+D"(to), "+c"(bytes)
        : "r"(segment)
        : "memory");
}
