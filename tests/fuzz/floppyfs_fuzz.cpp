// Fuzzes the floppy file system's reading of boot sector, FAT and root
// directory: the input is the start of a floppy, and every file operation
// must end cleanly and write only inside the volume that its boot sector
// states, never the boot sector itself.
#include <stdlib.h>
#include <string.h>

#include "disk/layout.h"
#include "platform/platform.h"
#include "platform/posix/posix.h"

static uint8_t Disk[DiskSectors * SectorSize];
static uint32_t VolumeSectors;  // 0 while no volume is accepted

// The medium the file system sees: the disk in memory, for drive A: only.
int AbsoluteRead(uint8_t drive, uint16_t count, uint32_t firstSector, void* buffer) {
    if (drive != 0 || count == 0 || firstSector >= DiskSectors || count > DiskSectors - firstSector)
        return -1;
    memcpy(buffer, Disk + firstSector * SectorSize, (size_t)count * SectorSize);
    return 0;
}

int AbsoluteWrite(uint8_t drive, uint16_t count, uint32_t firstSector, const void* buffer) {
    if (drive != 0 || count == 0 || firstSector == 0 || VolumeSectors == 0 ||
        firstSector >= VolumeSectors || count > VolumeSectors - firstSector)
        abort();
    memcpy(Disk + firstSector * SectorSize, buffer, (size_t)count * SectorSize);
    return 0;
}

void NoticeBreak() {}

static void Exercise(const char* name, const uint8_t* data, size_t size) {
    static uint8_t buffer[4096];
    FloppyFile* file = FloppyOpen(0, name, "rb");
    if (file != 0) {
        while (FloppyRead(file, buffer, sizeof buffer) == sizeof buffer) {
        }
        FloppyClose(file);
    }
    file = FloppyOpen(0, name, "r+b");
    if (file != 0) {
        FloppySeek(file, size > 0 ? data[0] * 97 : 0, SeekFromStart);
        FloppyWrite(file, data, (uint32_t)(size < 700 ? size : 700));
        FloppySeek(file, 0, SeekFromEnd);
        FloppyWrite(file, data, (uint32_t)(size < 300 ? size : 300));
        FloppyClose(file);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    memset(Disk, 0xF6, sizeof Disk);
    memcpy(Disk, data, size < sizeof Disk ? size : sizeof Disk);
    FloppyVolume volume;
    VolumeSectors = ParseFloppyBootSector(Disk, &volume) == 0 ? volume.totalSectors : 0;
    static uint8_t fat[FloppyFatMaxSectors * SectorSize];
    if (LoadFloppyVolume(0, &volume, fat) == 0) {
        if (volume.totalSectors > DiskSectors || volume.dataFirst >= volume.totalSectors)
            abort();
        for (uint32_t c = 2; c < (uint32_t)volume.clusters + 2; ++c)
            FatEntry(fat, (uint16_t)c);
    }
    static const char* const names[] = {"VAULTIX.EXE", "0.1", "A"};
    for (const char* name : names) {
        FloppyExists(0, name);
        Exercise(name, data, size);
    }
    FloppyFile* file = FloppyOpen(0, "0.1", "wb");
    if (file != 0) {
        for (int i = 0; i < 4; ++i)
            FloppyWrite(file, Disk + SectorSize * 40, 1000);
        FloppySeek(file, 0, SeekFromStart);
        FloppyWrite(file, data, (uint32_t)(size < 5000 ? size : 5000));
        FloppyClose(file);
    }
    FloppyDelete(0, "0.1");
    FloppyDelete(0, "VAULTIX.EXE");
    // The next input is another disk: the volume is read afresh.
    ReleaseFloppyVolume(0);
    return 0;
}
