// Runs the state decider over the cut states that the simulations in
// scripts/ make, so that they check the program's own rules. One state a
// line on standard input:
//     MARK HEADS TOTAL MATCHES
// MARK is none, placing, restoring or rebuilding; HEADS 1 where the FAT-head
// test opens the image's foot, else 0; TOTAL the total sector 0 states (0
// where it states none); MATCHES the sectors that the forward scan finds
// matching, in ascending order, as first-last ranges joined by commas, or
// "-". For each, one line: the state's name and the frontier.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "disk/layout.h"
#include "state/state.h"

static const char* StateName(FloppyState state) {
    switch (state) {
    case FloppyPlain: return "plain";
    case FloppySecured: return "secured";
    case FloppySecuredOtherPassword: return "secured-other-password";
    case FloppyImageWhole: return "image-whole";
    case FloppyRestoring: return "restoring";
    case FloppyRestored: return "restored";
    case FloppyTornPlacement: return "torn-placement";
    }
    return "?";
}

static BusyMark MarkNamed(const char* name) {
    if (strcmp(name, "placing") == 0) return BusyPlacing;
    if (strcmp(name, "restoring") == 0) return BusyRestoring;
    if (strcmp(name, "rebuilding") == 0) return BusyRebuilding;
    return NotBusy;
}

int main() {
    static char line[1 << 16];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        char mark[16], ranges[sizeof line];
        int heads;
        unsigned total;
        if (sscanf(line, "%15s %d %u %s", mark, &heads, &total, ranges) != 4) {
            fprintf(stderr, "decide_driver: not a state: %s", line);
            return 2;
        }
        FloppyEvidence evidence;
        StartEvidence(&evidence);
        evidence.mark = MarkNamed(mark);
        evidence.total = (uint16_t)total;
        evidence.fatHeadsOpen = (uint8_t)(heads != 0);
        if (strcmp(ranges, "-") != 0) {
            for (char* piece = strtok(ranges, ","); piece != nullptr; piece = strtok(nullptr, ",")) {
                unsigned first = 0, last = 0;
                if (sscanf(piece, "%u-%u", &first, &last) != 2 || first < CapturedFirst ||
                    last < first || last > CapturedLast) {
                    fprintf(stderr, "decide_driver: not a range: %s\n", piece);
                    return 2;
                }
                for (unsigned s = first; s <= last; ++s)
                    NoteForwardSector(&evidence.scan, (uint16_t)s, 1);
            }
        }
        FloppyStatus status;
        DecideFloppy(&evidence, &status);
        printf("%s %u\n", StateName(status.state), (unsigned)status.frontier);
        fflush(stdout);
    }
    return 0;
}
