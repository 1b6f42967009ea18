// The floppy's files as securing and restoring use them: the free space,
// the wipe file and the restoring copy, one file at a time, in the root
// directory of the floppy in a drive. Two implementations stand behind one
// table: the DOS kernel's files through the platform's streams, and the
// program's own FAT12 files (fat/ownfiles.h). FloppyFiles() gives the one
// this run uses.
#ifndef VAULTIX_FLOPPYFILES_H
#define VAULTIX_FLOPPYFILES_H

#include <stdint.h>

struct DiskFreeSpace;

// Names are 8.3 in capitals ("0.1", "VAULTIX.EXE"); the drive letter is the
// one typed (A, B, a or b), which DOS's paths keep as it is. The functions
// that give an int return 0 on success, except exists.
struct FloppyFileServices {
    // The free space of the floppy in the drive (0 = A:), with the figures
    // of DOS's free-space query: 0xFFFF sectors per cluster for no volume.
    void (*freeSpace)(uint8_t drive, DiskFreeSpace* space);
    // Creates the file new and empty, in place of one of the same name.
    int (*create)(char driveLetter, const char* name);
    // Opens an existing file, for update where writable is set.
    int (*open)(char driveLetter, const char* name, int writable);
    // Non-zero when a file of the name exists.
    int (*exists)(char driveLetter, const char* name);
    // The count read from a byte position of the file open, short at its
    // end, and a write there: 0 when all was written. data has room for
    // `room` bytes, at least length; a write past the file's end may take
    // what the room holds after length, to the end of its sector, as that
    // sector's tail (fat/ownfiles.h), and a read may fill it.
    uint32_t (*read)(uint32_t position, uint8_t* data, uint32_t length, uint32_t room);
    int (*write)(uint32_t position, const uint8_t* data, uint32_t length, uint32_t room);
    // Ends the use of the file open, with what it still has to write.
    int (*close)();
    int (*remove)(char driveLetter, const char* name);
    // Ends the use of the file just created, as if it had never been: what
    // it held of the volume is free again, and a file of its name that the
    // create replaced is deleted. The program's own files write nothing
    // for a new one, where DOS's close and delete it.
    int (*discard)(char driveLetter, const char* name);
    // While held, the files may keep what they read of the volume between
    // calls: nothing else reaches the floppy, or SectorBuffer beyond
    // FatWorkOffset (fat/ownfiles.h), until they are released.
    void (*hold)(int held);
};

extern const FloppyFileServices KernelFloppyFiles;
extern const FloppyFileServices OwnFloppyFiles;

// The program's own files where the system keeps none of the floppy's
// (Linux), where DOS's view of the floppy is bypassed (DosViewBypassed), or
// once securing has chosen them (ChooseOwnFloppyFiles); the DOS kernel's
// otherwise.
const FloppyFileServices* FloppyFiles();

// From here to the end of the run the floppy's files are the program's
// own, whatever the system keeps: securing's wipe and copy, which then move
// whole tracks through the BIOS where DOS would move a cluster at a time.
// DOS never sees those writes, so what it holds of the floppy is dropped
// when the run ends (the exit routine).
void ChooseOwnFloppyFiles();

// The free space of the floppy in the drive (0 = A:), as FloppyFiles()
// gives it.
void QueryFloppyFreeSpace(uint8_t drive, DiskFreeSpace* space);

// Shows the re-insert prompt, and again while the volume in the drive fails
// the test, up to ReinsertRepeats more times. Non-zero once the volume
// passed, with the floppy's files held on the volume that passed (hold);
// 0 when the user's disk was never seen.
enum { ReinsertRepeats = 5 };
int AwaitVolume(uint8_t drive, int (*seen)(const DiskFreeSpace* space));

#endif
