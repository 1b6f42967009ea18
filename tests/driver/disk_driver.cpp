// Runs single disk services on the real Linux platform for the end-to-end
// tests: the guarded transfer with its prompt, the absolute and BIOS
// transfers, the reset and the free-space query. Results go to standard
// error as "NAME=VALUE" lines; sector data goes to and comes from files.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "disk/disk.h"
#include "disk/layout.h"
#include "fat/floppyfiles.h"
#include "frame/frame.h"
#include "platform/platform.h"
#include "platform/hosted/hosted.h"

enum { MostSectors = 62 };
static uint8_t Buffer[MostSectors * SectorSize];

static uint8_t DriveOf(const char* letter) {
    return (letter[0] == 'B' || letter[0] == 'b') ? 1 : 0;
}

static void SaveBuffer(const char* path, size_t length) {
    FILE* file = fopen(path, "wb");
    if (file == 0 || fwrite(Buffer, 1, length, file) != length || fclose(file) != 0)
        ExitWithMessage("\r\n driver cannot save\r\n", 1);
}

static void LoadBuffer(const char* path, size_t length) {
    FILE* file = fopen(path, "rb");
    if (file == 0 || fread(Buffer, 1, length, file) != length)
        ExitWithMessage("\r\n driver cannot load\r\n", 1);
    fclose(file);
}

static uint16_t SectorCount(const char* text) {
    long count = atol(text);
    if (count < 1 || count > MostSectors)
        ExitWithMessage("\r\n driver count out of range\r\n", 1);
    return (uint16_t)count;
}

int main(int argc, char** argv) {
    StartTerminal();
    HideCursor();
    InstallBreakHandler(OnControlBreak);
    const char* command = argc > 1 ? argv[1] : "";
    if (strcmp(command, "guarded") == 0 && argc > 6) {
        // guarded read|write DRIVE FIRST COUNT FILE [typeahead]
        int reading = strcmp(argv[2], "read") == 0;
        uint16_t count = SectorCount(argv[5]);
        size_t length = (size_t)count * SectorSize;
        if (!reading)
            LoadBuffer(argv[6], length);
        fprintf(stderr, "READY\n");
        // With "typeahead", a key typed before the transfer is waiting when
        // its prompt comes up.
        if (argc > 7 && strcmp(argv[7], "typeahead") == 0)
            while (!KeyWaiting()) {
            }
        GuardedTransfer(reading ? TransferRead : TransferWrite, DriveOf(argv[3]),
                        (uint32_t)atol(argv[4]), count, Buffer);
        if (reading)
            SaveBuffer(argv[6], length);
        fprintf(stderr, "DONE\n");
    } else if (strcmp(command, "absolute") == 0 && argc > 6) {
        // absolute read|write DRIVE FIRST COUNT FILE
        int reading = strcmp(argv[2], "read") == 0;
        uint16_t count = SectorCount(argv[5]);
        if (!reading)
            LoadBuffer(argv[6], (size_t)count * SectorSize);
        int result = reading ? AbsoluteRead(DriveOf(argv[3]), count, (uint32_t)atol(argv[4]), Buffer)
                             : AbsoluteWrite(DriveOf(argv[3]), count, (uint32_t)atol(argv[4]), Buffer);
        fprintf(stderr, "RESULT=%d\n", result);
        if (reading && result == 0)
            SaveBuffer(argv[6], (size_t)count * SectorSize);
    } else if (strcmp(command, "bios") == 0 && argc > 8) {
        // bios read|write DRIVE CYLINDER HEAD SECTOR COUNT FILE
        int reading = strcmp(argv[2], "read") == 0;
        uint16_t count = SectorCount(argv[7]);
        if (!reading)
            LoadBuffer(argv[8], (size_t)count * SectorSize);
        uint8_t drive = DriveOf(argv[3]), cylinder = (uint8_t)atoi(argv[4]),
                head = (uint8_t)atoi(argv[5]), sector = (uint8_t)atoi(argv[6]);
        uint8_t status = reading
            ? BiosReadSectors(drive, cylinder, head, sector, (uint8_t)count, Buffer)
            : BiosWriteSectors(drive, cylinder, head, sector, (uint8_t)count, Buffer);
        fprintf(stderr, "STATUS=%d\n", status);
        if (reading && status == 0)
            SaveBuffer(argv[8], (size_t)count * SectorSize);
    } else if (strcmp(command, "reset") == 0 && argc > 2) {
        fprintf(stderr, "STATUS=%d\n", BiosReset(DriveOf(argv[2])));
    } else if (strcmp(command, "free") == 0 && argc > 2) {
        // free NUMBER, as DOS's query takes it: 1 is A:, 2 is B: (the
        // floppy's own files count them), 3 is C:
        static DiskFreeSpace space;
        uint8_t number = (uint8_t)atoi(argv[2]);
        if (number == 1 || number == 2)
            QueryFloppyFreeSpace((uint8_t)(number - 1), &space);
        else
            GetDiskFreeSpace(number, &space);
        fprintf(stderr, "SPC=%u\nAVAILABLE=%u\nBPS=%u\nTOTAL=%u\n", space.sectorsPerCluster,
                space.availableClusters, space.bytesPerSector, space.totalClusters);
    } else {
        ExitWithMessage("\r\n unknown command\r\n", 1);
    }
    ExitWithMessage("\r\n finished\r\n", 0);
}
