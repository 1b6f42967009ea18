// The map of the two buffers that the phases share: which phase owns which
// region of SectorBuffer (32 sectors, frame/) and KeyBuffer (32,500 bytes,
// cipher/) when. The phases run one after another, so a region is a
// phase's for its run only; nothing is kept from one phase to the next but
// where the table says so. The checks below fail the build, the 16-bit one
// included, where a region outgrows its buffer.
//
// SectorBuffer, by sector (0 to 31):
// | phase (file)                        | sectors  | holds                              |
// |-------------------------------------|----------|------------------------------------|
// | securing's checks (secure/capture)  | 0, 1-18  | sector 0, the FATs                 |
// | capture (secure/capture)            | 0-17     | the track read                     |
// |                                     | 18-31    | the capture read back for the scan |
// | reading sector 0 (state/read)       | 0, 1     | sector 0, a mended or standard copy|
// | scan in one pass (state/scan)       | 0-17     | the track read                     |
// |                                     | 18       | one sector enciphered              |
// |                                     | 19-20    | hashes and chain bytes of 114      |
// | scan side by side (state/scan)      | 0-15     | sectors s, enciphered              |
// |                                     | 16-31    | sectors s + 114                    |
// | own files (fat/ownfiles)            | 18-31    | a scratch sector, the FAT, the     |
// |                                     |          | directory sector of the file       |
// | capture search (secure/place)       | 0, 18-27 | the top track's sector, FAT heads  |
// | placement (secure/place)            | 0-17     | one transfer read back             |
// | system area (secure/sysarea)        | 0-16     | FAT and root sectors written       |
// |                                     | 30, 31   | sector 0 now and to come           |
// | copy check (secure/wipe)            | 0-17     | the program's block                |
// | restoring (restore/)                | 0-29     | sectors waiting to be written (DOS;|
// |                                     |          | Linux: the passes' own buffer)     |
// |                                     | 29       | the busy sector, before the first  |
// |                                     |          | image write only                   |
// |                                     | 30, 31   | sector 0 now and to come, the run  |
// | other builds (otherbuild/)          | 0-31     | sectors 1 to 32 decrypted          |
//
// KeyBuffer: the key from DeriveKey to the capture's last sector
// (securing) or to the last sector restored (restoring); then in securing
// placement's transfer track (TransferWindow: a piece the DMA reaches), the
// wipe's pattern (57 sectors and 25), the copy's blocks on their way to the
// floppy (a block and the part of a track before it), and read back.
#ifndef VAULTIX_BUFFERS_H
#define VAULTIX_BUFFERS_H

#include "cipher/cipher.h"
#include "disk/layout.h"
#include "frame/frame.h"

enum {
    BufferSectors = SectorBufferSize / SectorSize,
    TrackBytes = SectorsPerTrack * SectorSize,
    // The scan in one pass.
    ScanCipherOffset = TrackBytes,
    ScanHashesOffset = TrackBytes + SectorSize,
    ScanChainsOffset = ScanHashesOffset + ImageOffset * 4,
    ScanTablesEnd = ScanChainsOffset + ImageOffset,
    // The capture: the rest behind its track.
    CaptureReadBackSectors = BufferSectors - SectorsPerTrack,
    // Restoring: a destination track takes the last sectors of one source
    // track (12: 114 is 6 tracks and 6 sectors) and waits for the next.
    RestoreWindowSectors = SectorsPerTrack - ImageOffset % SectorsPerTrack + SectorsPerTrack,
    RestoreBusySector = RestoreWindowSectors - 1,
    RestoreCurrentSector = RestoreWindowSectors,
    RestoreTargetSector = RestoreWindowSectors + 1,
    // The system area's rebuild: behind the 17 sectors of its largest write.
    SysAreaWriteSectors = SectorsPerTrack - FirstFatFirst,
    SysAreaCurrentSector = BufferSectors - 2,
    // The other-build search: sectors 1 to 32, the FATs and the root.
    SystemAreaSectors = RootDirLast + 1 - CapturedFirst
};

static_assert(SectorBufferSize % SectorSize == 0, "SectorBuffer holds whole sectors");
static_assert((uint32_t)ScanTablesEnd <= (uint32_t)SectorBufferSize,
              "the scan's tables do not fit behind its track");
static_assert(RestoreTargetSector < BufferSectors,
              "restoring's window and its two boot sectors do not fit");
static_assert(SysAreaWriteSectors <= SysAreaCurrentSector,
              "the system area's writes reach its boot sectors");
static_assert((uint32_t)SystemAreaSectors <= (uint32_t)BufferSectors,
              "the system area does not fit");
static_assert(CaptureReadBackSectors >= 1, "the capture has no room to read back");
static_assert(2 * (uint32_t)TrackBytes <= (uint32_t)KeyBufferSize,
              "no whole track of the key's storage is sure to escape a 64 KB boundary");

#endif
