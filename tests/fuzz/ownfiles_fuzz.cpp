// Fuzzes the FAT12 layer's reading of boot sector, FAT and root directory
// (fat/): the input is the start of a floppy, and every file operation of
// the program's own files must end cleanly and write only inside the volume
// that its boot sector states, never the boot sector itself.
#include <stdlib.h>
#include <string.h>

#include "disk/disk.h"
#include "disk/layout.h"
#include "fat/fat12.h"
#include "fat/ownfiles.h"
#include "frame/frame.h"
#include "platform/platform.h"

static uint8_t Disk[DiskSectors * SectorSize];
static uint32_t VolumeSectors;  // 0 while no volume is accepted

alignas(4) uint8_t SectorBuffer[SectorBufferSize];

// The medium the layer sees: the disk in memory, for drive A: only.
int PerformTransfer(TransferDirection direction, uint8_t drive, uint32_t firstSector,
                    uint16_t count, uint8_t* buffer) {
    if (drive != 0 || count == 0 || firstSector >= DiskSectors || count > DiskSectors - firstSector)
        abort();
    // The bytes written may come from the disk itself (the input's own).
    if (direction == TransferRead) {
        memmove(buffer, Disk + firstSector * SectorSize, (size_t)count * SectorSize);
        return 0;
    }
    if (firstSector == 0 || VolumeSectors == 0 || firstSector >= VolumeSectors ||
        count > VolumeSectors - firstSector)
        abort();
    memmove(Disk + firstSector * SectorSize, buffer, (size_t)count * SectorSize);
    return 0;
}

uint8_t DriveNumberOf(char driveLetter) {
    return (driveLetter == 'A' || driveLetter == 'a') ? 0 : 1;
}

uint32_t FileDateTime() {
    return 0x00210000;
}

static void Exercise(const char* name, const uint8_t* data, size_t size) {
    static uint8_t buffer[4096];
    if (OpenFatFile('A', name, 0) == 0) {
        for (uint32_t at = 0; ReadFatFile(at, buffer, sizeof buffer) == sizeof buffer;
             at += sizeof buffer) {
        }
        CloseFatFile();
    }
    if (OpenFatFile('A', name, 1) == 0) {
        WriteFatFile(size > 0 ? data[0] * 97 : 0, data, (uint32_t)(size < 700 ? size : 700));
        WriteFatFile(FatFileLength(), data, (uint32_t)(size < 300 ? size : 300));
        CloseFatFile();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    memset(Disk, 0xF6, sizeof Disk);
    memcpy(Disk, data, size < sizeof Disk ? size : sizeof Disk);
    FloppyVolume volume;
    VolumeSectors = ParseFloppyBootSector(Disk, &volume) == 0 ? volume.totalSectors : 0;
    if (VolumeSectors != 0 && (volume.totalSectors > DiskSectors ||
                               volume.dataFirst >= volume.totalSectors ||
                               volume.fatUsedSectors > FatRoomSectors))
        abort();
    DiskFreeSpace space;
    OwnFreeSpace(0, &space);
    if ((space.sectorsPerCluster == 0xFFFF) != (VolumeSectors == 0))
        abort();
    static const char* const names[] = {"VAULTIX.EXE", "0.1", "A"};
    for (const char* name : names) {
        FatFileExists('A', name);
        Exercise(name, data, size);
    }
    if (CreateFatFile('A', "0.1") == 0) {
        for (uint32_t i = 0; i < 4; ++i)
            WriteFatFile(i * 1000, Disk + SectorSize * 40, 1000);
        WriteFatFile(0, data, (uint32_t)(size < 5000 ? size : 5000));
        CloseFatFile();
    }
    DeleteFatFile('A', "0.1");
    DeleteFatFile('A', "VAULTIX.EXE");
    return 0;
}
