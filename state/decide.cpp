// The decider: the one place where a floppy's state is decided, from the
// evidence that read.cpp (or a caller with evidence of its own) gathers.
// Pure: it reads no disk. Calls disk/layout.h only.
#include "disk/layout.h"
#include "platform/platform.h"
#include "state/scan.h"
#include "state/state.h"

// Nothing restored: the image is whole where its foot opens, else nothing
// opens.
static void ImageWholeByFoot(const FloppyEvidence* e, FloppyStatus* status) {
    status->state = e->fatHeadsOpen ? FloppyImageWhole : FloppyPlain;
    status->imageWhole = e->fatHeadsOpen != 0;
}

// The scan's rows (state/state.h), which read the scan alone: the
// state and frontier of a floppy whose total says nothing of them. A torn
// placement's frontier is the end of its long run where tornByLongRun (under
// a placing mark) and one is known, else its highest match.
static void DecideByScan(const FloppyEvidence* e, int tornByLongRun, FloppyStatus* status) {
    const ForwardScan* scan = &e->scan;
    int heads = e->fatHeadsOpen != 0;
    // The image's foot opens while sector 1 is no longer the original:
    // only the rebuild of the system area (once placement is complete and
    // durable) and restoring's first writes (before any image sector) change
    // sector 1 with the image whole, so restoring from sector 1 gives the
    // disk back, whatever chance matches the sectors between show.
    // (Placement never writes below sector 115; a placement torn at its
    // foot leaves sector 1 matching.)
    if (scan->highest == 0 || (heads && scan->firstRunEnd == 0)) {
        ImageWholeByFoot(e, status);
        return;
    }
    uint16_t run = (uint16_t)(scan->highest - scan->runFirst + 1);
    uint16_t frontier = scan->highest;
    int fromFirst = scan->runFirst == CapturedFirst;
    // The last captured sector matches only once sectors 1 to 2764 all hold
    // the original: restored, or placed no lower than sector 2765.
    if (!fromFirst && run < IntactRunSectors && frontier != CapturedLast) {
        // A run whose images all lie in the top track, and no long run
        // below it: that track alone was written, above the captured range,
        // which is the original. (After a torn track lower down, chance
        // matches can follow its unwritten sectors; the long run below
        // them tells that tear.)
        if (scan->longRunEnd == 0 && scan->runFirst + ImageOffset >= TopTrackFirst) {
            status->state = FloppyRestored;
            status->frontier = CapturedLast;
            return;
        }
        if (scan->highest > StubDataLast ||
            (scan->highest == StubDataLast && run >= TornPlacementRunSectors)) {
            status->state = FloppyTornPlacement;
            status->frontier =
                tornByLongRun && scan->longRunEnd != 0 ? scan->longRunEnd : scan->highest;
            return;
        }
        frontier = scan->firstRunEnd;
        fromFirst = 1;
        if (frontier == 0) {
            ImageWholeByFoot(e, status);
            return;
        }
    }
    status->frontier = frontier;
    status->imageWhole = fromFirst && frontier < ImageFirst;
    status->state = frontier == CapturedLast ? FloppyRestored : FloppyRestoring;
}

// The lowest match from which a window of several transfers can have been
// in flight: its image is the lowest sector of a windowed transfer.
enum { WindowedLowest = PlaceAloneLast + 1 - ImageOffset };

static void RestoringFrontier(const FloppyEvidence* e, FloppyStatus* status) {
    const ForwardScan* scan = &e->scan;
    uint16_t m = scan->lowReachEnd, frontier = scan->firstRunEnd;
    if (m > StubDataLast ||
        (m == StubDataLast && scan->runAtStubEnd <= RestoreAloneLast - ImageOffset + 1))
        frontier = m;
    status->frontier = frontier;
    if (frontier == 0) {
        ImageWholeByFoot(e, status);
    } else {
        status->imageWhole = frontier == StubDataLast && scan->firstRunEnd == StubDataLast;
        status->state = frontier == CapturedLast ? FloppyRestored : FloppyRestoring;
    }
}

static void WindowedFrontier(const FloppyEvidence* e, FloppyStatus* status) {
    const ForwardScan* scan = &e->scan;
    uint16_t frontier = CapturedLast;
    if (scan->lowest <= CapturedLast - ImageOffset + 1)
        frontier = scan->oddGapFirst != 0 ? (uint16_t)(scan->oddGapFirst - 1) : scan->lowReachEnd;
    status->frontier = frontier;
    status->state = frontier == CapturedLast ? FloppyRestored : FloppyRestoring;
}

static void SecuredByFoot(const FloppyEvidence* e, FloppyStatus* status) {
    status->state = e->fatHeadsOpen ? FloppySecured : FloppySecuredOtherPassword;
    status->imageWhole = e->fatHeadsOpen != 0;
    status->finished = e->fatHeadsOpen && e->smallVolume == SmallVolumeFinished;
}

// The rows of state/state.h's table, in its order: the first that holds
// decides.
enum DecisionRow {
    RowRestoringMark,
    RowRebuildingMark,
    RowPlacingProvedByCapture,
    RowPlacingImageWhole,
    RowPlacingWindowed,
    RowPlacingMark,
    RowSmallVolume,
    RowScanAlone
};

static DecisionRow RowOf(const FloppyEvidence* e) {
    const ForwardScan* scan = &e->scan;
    if (e->mark == BusyRestoring)
        return RowRestoringMark;
    if (e->mark == BusyRebuilding)
        return RowRebuildingMark;
    if (e->mark == BusyPlacing) {
        if (e->captureCompared && e->capturePrefixEnd == CapturedLast)
            return RowPlacingProvedByCapture;
        if (e->fatHeadsOpen && scan->firstRunEnd == 0 && scan->highest != 0)
            return RowPlacingImageWhole;
        if (scan->lowest >= WindowedLowest)
            return RowPlacingWindowed;
        return RowPlacingMark;
    }
    if (e->total == SecuredTotalSectors)
        return RowSmallVolume;
    return RowScanAlone;
}

static void RestoredByCapture(const FloppyEvidence*, FloppyStatus* status) {
    status->state = FloppyRestored;
    status->frontier = CapturedLast;
}

static void ScanUnderPlacingMark(const FloppyEvidence* e, FloppyStatus* status) {
    DecideByScan(e, 1, status);
}

static void ScanAlone(const FloppyEvidence* e, FloppyStatus* status) {
    DecideByScan(e, 0, status);
}

// What each row decides, in the order of DecisionRow.
static void (*const RowDeciders[])(const FloppyEvidence*, FloppyStatus*) = {
    RestoringFrontier, ImageWholeByFoot,     RestoredByCapture, ImageWholeByFoot,
    WindowedFrontier,  ScanUnderPlacingMark, SecuredByFoot,     ScanAlone};
static_assert(sizeof RowDeciders / sizeof RowDeciders[0] == RowScanAlone + 1,
              "a row without its decision");

// Under a placing mark: the capture belongs to the floppy when it agrees
// with it on both sides of the frontier, with at most a window of placement
// transfers between; under the rebuilding mark, when its first track is the
// floppy's.
static uint8_t CaptureBelongsTo(const FloppyEvidence* e) {
    if (!e->captureCompared)
        return 0;
    if (e->mark == BusyRebuilding)
        return e->fatHeadsOpen && e->captureFirstTrackEqual;
    uint16_t p = e->capturePrefixEnd, q = e->captureSuffixFirst;
    if (p == CapturedLast)
        return 1;
    if (q == CapturedFirst)
        return e->fatHeadsOpen != 0;
    return p >= StubDataLast && (uint32_t)q + ImageOffset <=
                                    (uint32_t)p + 1 + PlaceWritesPerSync * SectorsPerTrack;
}

void DecideFloppy(const FloppyEvidence* evidence, FloppyStatus* status) {
    status->evidence = *evidence;
    status->frontier = 0;
    status->imageWhole = 0;
    status->finished = 0;
    status->totalSectors = evidence->total;
    status->bootLost = evidence->bootLost;
    status->busy = IsBusyMark(evidence->mark) ? (uint8_t)evidence->mark : (uint8_t)NotBusy;
    status->captureNumber = status->busy != NotBusy ? evidence->captureNumber : 0;
    status->captureBelongs = CaptureBelongsTo(evidence);
    RowDeciders[RowOf(evidence)](evidence, status);
}

void StartEvidence(FloppyEvidence* evidence) {
    memset(evidence, 0, sizeof *evidence);
    evidence->mark = NotBusy;
    evidence->captureSuffixFirst = CapturedFirst;
    StartForwardScan(&evidence->scan);
}
