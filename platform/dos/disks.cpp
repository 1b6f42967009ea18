// Disk services: DOS absolute transfers, the BIOS disk calls, free space and
// the drive map.
#include "platform/dos/dos.h"
#include "platform/platform.h"

enum { AbsoluteReadInterrupt = 0x25, AbsoluteWriteInterrupt = 0x26,
       BiosDiskInterrupt = 0x13 };
enum { SectorBytes = 512, BiosReadFunction = 0x02, BiosWriteFunction = 0x03 };

// The form of the absolute transfers follows from the volume's size, asked
// once for the drive used last.
static uint8_t FormDrive = 0xFF;
static uint8_t LargeForm;

static int UsesLargeForm(uint8_t drive) {
    if (drive != FormDrive) {
        Registers r;
        CallDosWith(&r, 0x1C00, (uint8_t)(drive + 1));
        LargeForm = r.al != 0xFF && (uint32_t)r.al * r.dx > 0xFFFF;
        FormDrive = drive;
    }
    return LargeForm;
}

struct DiskPacket {
    uint32_t firstSector;
    uint16_t count;
    uint16_t bufferOffset;
    uint16_t bufferSegment;
} __attribute__((packed));
static_assert(sizeof(DiskPacket) == 10, "DOS disk I/O packet");

static DiskPacket Packet;

static int AbsoluteTransfer(uint8_t number, uint8_t drive, uint16_t count, uint32_t firstSector,
                            const void* buffer) {
    Registers r;
    PrepareRegisters(&r);
    r.al = drive;
    if (UsesLargeForm(drive)) {
        Packet.firstSector = firstSector;
        Packet.count = count;
        Packet.bufferOffset = (uint16_t)(uintptr_t)buffer;
        Packet.bufferSegment = DataSegment;
        r.cx = 0xFFFF;
        r.ebx = (uint16_t)(uintptr_t)&Packet;
    } else {
        r.cx = count;
        r.dx = (uint16_t)firstSector;
        r.ebx = (uint16_t)(uintptr_t)buffer;
    }
    CallInterrupt(number, &r, 1);
    if ((r.flags & CarryFlag) == 0)
        return 0;
    return r.ax != 0 ? r.ax : 1;
}

int AbsoluteRead(uint8_t drive, uint16_t count, uint32_t firstSector, void* buffer) {
    return AbsoluteTransfer(AbsoluteReadInterrupt, drive, count, firstSector, buffer);
}

int AbsoluteWrite(uint8_t drive, uint16_t count, uint32_t firstSector, const void* buffer) {
    return AbsoluteTransfer(AbsoluteWriteInterrupt, drive, count, firstSector, buffer);
}

// The absolute writes go to the drive before DOS returns.
int SyncDisk(uint8_t) {
    return 0;
}

// The floppy controller's DMA cannot cross a 64 KB physical boundary, and
// the BIOS refuses such a buffer with status 09h. Whether a buffer crosses
// one depends on where DOS loaded the program, so it is tested at run time.
static int CrossesBoundary(const void* buffer, uint16_t bytes) {
    return (PhysicalAddress(buffer) & 0xFFFF) + bytes > 0x10000;
}

uint8_t* TransferWindow(uint8_t* area, uint32_t areaBytes, uint32_t bytes) {
    uint32_t below = 0x10000 - (PhysicalAddress(area) & 0xFFFF);
    if (below >= bytes || below + bytes > areaBytes)
        return area;
    return area + below;
}

static uint8_t CallBiosDisk(uint8_t function, uint8_t drive, uint8_t cylinder, uint8_t head,
                            uint8_t sector, uint8_t count, void* buffer) {
    Registers r;
    PrepareRegisters(&r);
    r.ah = function;
    r.al = count;
    r.ch = cylinder;
    r.cl = sector & 0x3F;
    r.dh = head;
    r.dl = drive;
    r.ebx = (uint16_t)(uintptr_t)buffer;
    CallInterrupt(BiosDiskInterrupt, &r, 0);
    if ((r.flags & CarryFlag) == 0)
        return 0;
    return r.ah != 0 ? r.ah : 0xFF;
}

// A transfer whose buffer crosses a boundary is split there: the sectors
// below it in one call, a sector that straddles it through a 512-byte
// window of a bounce area on the stack (of its two halves' worth of aligned
// windows one never crosses), and the rest in one call. The bounce area is
// not taken from the shared sector buffer, whose other sectors callers may
// still be using.
static uint8_t BiosTransfer(uint8_t function, uint8_t drive, uint8_t cylinder, uint8_t head,
                            uint8_t sector, uint8_t count, uint8_t* buffer) {
    while (count > 0) {
        uint32_t room = 0x10000 - (PhysicalAddress(buffer) & 0xFFFF);
        uint8_t whole = room / SectorBytes < count ? (uint8_t)(room / SectorBytes) : count;
        if (whole > 0) {
            uint8_t status = CallBiosDisk(function, drive, cylinder, head, sector, whole, buffer);
            if (status != 0)
                return status;
        } else {
            uint8_t bounce[2 * SectorBytes];
            uint8_t* window = bounce;
            if (CrossesBoundary(window, SectorBytes))
                window = bounce + SectorBytes;
            if (function == BiosWriteFunction)
                memcpy(window, buffer, SectorBytes);
            uint8_t status = CallBiosDisk(function, drive, cylinder, head, sector, 1, window);
            if (status != 0)
                return status;
            if (function == BiosReadFunction)
                memcpy(buffer, window, SectorBytes);
            whole = 1;
        }
        sector = (uint8_t)(sector + whole);
        count = (uint8_t)(count - whole);
        buffer += (uint16_t)(whole * SectorBytes);
    }
    return 0;
}

uint8_t BiosReset(uint8_t drive) {
    return CallBiosDisk(0x00, drive, 0, 0, 1, 1, 0);
}

uint8_t BiosReadSectors(uint8_t drive, uint8_t cylinder, uint8_t head, uint8_t sector,
                        uint8_t count, void* buffer) {
    return BiosTransfer(BiosReadFunction, drive, cylinder, head, sector, count,
                        (uint8_t*)buffer);
}

uint8_t BiosWriteSectors(uint8_t drive, uint8_t cylinder, uint8_t head, uint8_t sector,
                         uint8_t count, const void* buffer) {
    return BiosTransfer(BiosWriteFunction, drive, cylinder, head, sector, count,
                        (uint8_t*)buffer);
}

// The BIOS reaches no further than the end of a track in one call.
enum { TrackSectors = 18, Heads = 2 };

static int BiosLogical(uint8_t function, uint8_t drive, uint16_t first, uint16_t count,
                       uint8_t* buffer) {
    while (count > 0) {
        uint16_t track = first / TrackSectors;
        uint8_t sector = (uint8_t)(first % TrackSectors);
        uint16_t piece = TrackSectors - sector;
        if (piece > count)
            piece = count;
        uint8_t status = BiosTransfer(function, drive, (uint8_t)(track / Heads),
                                      (uint8_t)(track % Heads), (uint8_t)(sector + 1),
                                      (uint8_t)piece, buffer);
        if (status != 0)
            return status;
        first = (uint16_t)(first + piece);
        count = (uint16_t)(count - piece);
        buffer += (uint16_t)(piece * SectorBytes);
    }
    return 0;
}

int BiosReadSectors(uint8_t drive, uint16_t first, uint16_t count, uint8_t* buffer) {
    return BiosLogical(BiosReadFunction, drive, first, count, buffer);
}

int BiosWriteSectors(uint8_t drive, uint16_t first, uint16_t count, const uint8_t* buffer) {
    return BiosLogical(BiosWriteFunction, drive, first, count, (uint8_t*)buffer);
}

// DOS reads a changed disk by itself; what it still holds for the floppies
// is written out first, as before every disk change (Disk Reset).
void PrepareForDiskChange() {
    Registers r;
    CallDosWith(&r, 0x0D00);
}

// A disk changed since DOS last looked must be seen as the one now in the
// drive. Get Free Space alone does not check the medium under every DOS;
// Get Drive Parameter Block does, and rebuilds the drive's parameters from
// the new boot sector when the disk was changed.
static void CheckMedium(uint8_t drive) {
    Registers r;
    CallDosWith(&r, 0x3200, drive);
}

void GetDiskFreeSpace(uint8_t drive, DiskFreeSpace* space) {
    CheckMedium(drive);
    Registers r;
    CallDosWith(&r, 0x3600, drive);
    space->sectorsPerCluster = r.ax;
    space->availableClusters = r.bx;
    space->bytesPerSector = r.cx;
    space->totalClusters = r.dx;
}

static uint8_t CurrentDrive() {
    Registers r;
    CallDosWith(&r, 0x1900);
    return r.al;
}

// DOS gives every program the drives as they are; its own critical-error
// answers speak for a floppy that cannot be used.
const char* ClaimFloppy(uint8_t) {
    return 0;
}

// Restoring always writes the floppy itself.
const char* RestoreImageName() {
    return 0;
}

const char* KeepWrittenDisk(uint8_t) {
    return 0;
}

// IOCTL "is the medium removable" asks the drive's driver without reaching
// the medium; only "invalid drive" says there is none.
int SystemKeepsFloppyFiles() {
    return 1;
}

int SystemHasFloppyDrive(uint8_t drive) {
    enum { InvalidDrive = 0x0F };
    Registers r;
    PrepareRegisters(&r);
    r.ax = 0x4408;
    r.bl = (uint8_t)(drive + 1);
    return !CallDos(&r) || r.ax != InvalidDrive;
}

// On a machine with one floppy drive, A: and B: are the same drive under
// two letters; DOS's logical drive map tells so.
int ProgramIsOnDrive(uint8_t drive) {
    const char* path = ProgramFilePath();
    uint8_t programDrive;
    if (path[0] != 0 && path[1] == ':')
        programDrive = (uint8_t)((path[0] | 0x20) - 'a');
    else
        programDrive = CurrentDrive();
    if (programDrive == drive)
        return 1;
    if (programDrive > 1 || drive > 1)
        return 0;
    Registers r;
    PrepareRegisters(&r);
    r.ax = 0x440E;
    r.bl = (uint8_t)(drive + 1);
    return !CallDos(&r) && r.al != 0;
}
