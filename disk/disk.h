// Disk access: the guarded sector transfer of the long sector loops.
#ifndef VAULTIX_DISK_H
#define VAULTIX_DISK_H

#include <stdint.h>

enum TransferDirection { TransferRead, TransferWrite };

// Performs a DOS absolute transfer; on failure asks the user to retry or
// abort. Returns only once the transfer has succeeded; every other outcome
// ends the run.
void GuardedTransfer(TransferDirection direction, uint8_t drive, uint32_t firstSector,
                     uint16_t count, uint8_t* buffer);

#endif
