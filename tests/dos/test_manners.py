"""The program among other programs under FreeDOS: the BREAK setting the user
had is kept, a Ctrl-Break that stopped a run does not reach the batch file
that started it, too little memory left by a resident program is told with
the figure needed, and the refusals that need no password come before it."""

import os
import re
import subprocess
import unittest

import dosmachine as dm
from dosmachine import require_machine
from dosruns import YELLOW, DosFixture, read, sample_files

PROMPT = "Enter your password"
NEXT = "NEXT-LINE"


def free_bytes(target):
    out = subprocess.run(["mdir", "-i", target, "::/"], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    return int(re.search(r"([\d ]+) bytes free", out).group(1).replace(" ", ""))


@require_machine
class MannersTest(DosFixture):
    def test_break_setting_survives_runs(self):
        # The usage, and a refusal after the program switched checking off.
        floppy = self.path("b.img")
        dm.make_floppy(floppy, sample_files())
        machine = self.machine(["BREAK ON", "A:\\VAULTIX.EXE", "BREAK",
                                "A:\\VAULTIX.EXE Z:", "BREAK"], floppy)
        screen = machine.wait_for("VX-DONE", 120)
        lines = screen.text().split("\n")
        told = [line.strip() for line in lines if line.strip().startswith("BREAK is")]
        self.assertEqual([t.lower() for t in told], ["break is on", "break is on"],
                         screen.text())

    def test_batch_goes_on_after_control_break_stopped_a_run(self):
        # Once during the capture, where DOS reports it, and once while the
        # image is placed, where the run looks for it between two transfers
        # and DOS is left holding it.
        for phase, stopped in (("Encrypting", "Control-Break pressed! Aborting..."),
                               ("Now securing disk", "Stopped between two transfers.")):
            with self.subTest(phase=phase):
                floppy = self.path("b.img")
                dm.make_floppy(floppy, sample_files())
                machine = self.start_securing(floppy, ["A:\\VAULTIX.EXE B:", "ECHO " + NEXT])
                machine.wait_for(phase, 120)
                machine.monitor("sendkey ctrl-pause")
                code, screen = machine.wait_exit(240)
                self.assertEqual(code, 1, screen.text())
                self.assertEqual(screen.colour_of(stopped), YELLOW)
                screen = machine.wait_for("VX-DONE", 60)
                self.assertIsNotNone(screen.find(NEXT), screen.text())
                self.assertIsNone(screen.find("Terminate batch"), screen.text())
                machine.stop()

    def test_too_little_memory_is_told_with_the_figure(self):
        # HOLD.COM stays resident with all memory but `free` paragraphs.
        # The figure is the linked program's: its header, before packing.
        with open(dm.dos_executable() + ".linked", "rb") as f:
            header = f.read(32)
        data_paragraph = int.from_bytes(header[14:16], "little")
        needed = (0x10 + data_paragraph + 0x1000) * 16
        for free, enough in ((needed // 16 - 0x100, False), (needed // 16 + 0x40, True)):
            with self.subTest(free=free * 16):
                hold = self.path("HOLD%d.COM" % free)
                with open(hold, "wb") as f:
                    # mov ax,[2]; mov bx,cs; sub ax,bx; sub ax,free; mov dx,ax;
                    # mov ax,3100h; int 21h (keep resident, DX paragraphs)
                    f.write(bytes.fromhex("A10200" "8CCB" "29D8" "2D") +
                            free.to_bytes(2, "little") +
                            bytes.fromhex("89C2" "B80031" "CD21"))
                floppy, plain = self.sample_floppy()
                machine = self.machine(["A:\\HOLD.COM", "A:\\VAULTIX.EXE B:"], floppy,
                                       programs=[("VAULTIX.EXE", dm.dos_executable()),
                                                 ("HOLD.COM", hold)])
                if enough:
                    machine.wait_for(PROMPT, 120)
                else:
                    screen = machine.wait_for("VX-DONE", 120)
                    text = " ".join(line.strip() for line in screen.text().split("\n"))
                    self.assertIn("Not enough memory: VAULTIX needs {:,} bytes free."
                                  .format(needed), text)
                    self.assertIn(dm.EXIT_MARK + "1", text)
                    self.assertIsNone(screen.find(PROMPT), screen.text())
                machine.stop()
                self.assertEqual(read(floppy), plain)

    def test_machine_without_drive_c_is_refused_before_the_password(self):
        floppy, plain = self.sample_floppy()
        machine = self.machine("A:\\VAULTIX.EXE B:", floppy, hard_disk=False)
        code, screen = machine.wait_exit(120)
        self.assertEqual(code, 1, screen.text())
        text = " ".join(line.strip() for line in screen.text().split("\n"))
        self.assertIn("Securing needs drive C: with 1,415,168 bytes free for its temporary "
                      "file. The disk has not been changed.", text)
        self.assertIsNone(screen.find(PROMPT), screen.text())
        self.assertEqual(screen.colour_of("Securing needs drive C:"), YELLOW)
        machine.stop()
        self.assertEqual(read(floppy), plain)

    def test_room_on_drive_c_is_counted_in_clusters_before_the_password(self):
        # The capture's 1,415,168 bytes are 691 clusters of 2,048 bytes: a
        # drive C: with 691 free clusters will do, one with 690 will not.
        cluster = 2048
        needed = -(-1415168 // cluster)
        for free, refused in ((needed, False), (needed - 1, True)):
            with self.subTest(free=free):
                hard_disk = self.path("c-%d.img" % free)
                dm.make_hard_disk(hard_disk)
                target = dm.hard_disk_target(hard_disk)
                filler = self.path("filler.bin")
                with open(filler, "wb") as f:
                    f.truncate(free_bytes(target) - free * cluster)
                dm.run("mcopy", "-i", target, filler, "::/FILLER.BIN")
                self.assertEqual(free_bytes(target), free * cluster)
                floppy, plain = self.sample_floppy()
                machine = self.machine("A:\\VAULTIX.EXE B:", floppy, hard_disk=hard_disk)
                if refused:
                    code, screen = machine.wait_exit(120)
                    self.assertEqual(code, 1, screen.text())
                    self.assertEqual(screen.colour_of("Securing needs drive C:"), YELLOW)
                    self.assertIsNone(screen.find(PROMPT), screen.text())
                else:
                    machine.wait_for(PROMPT, 120)
                machine.stop()
                self.assertEqual(read(floppy), plain)

    def test_end_of_disk_in_use_is_refused_before_the_password(self):
        # A small file behind a large one that is then deleted.
        floppy = self.path("b.img")
        dm.make_floppy(floppy, [("BIG.BIN", bytes(2732 * 512)), ("LAST.TXT", b"end\r\n")])
        subprocess.run(["mdel", "-i", floppy, "::BIG.BIN"], check=True,
                       env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
        plain = read(floppy)
        machine = self.machine("A:\\VAULTIX.EXE B:", floppy)
        code, screen = machine.wait_exit(120)
        self.assertEqual(code, 1, screen.text())
        self.assertEqual(screen.colour_of("The end of the disk is in use."), YELLOW)
        self.assertIsNone(screen.find(PROMPT), screen.text())
        # Broken at a blank, within the screen's width.
        self.assertIsNotNone(screen.find(" back."), screen.text())
        machine.stop()
        self.assertEqual(read(floppy), plain)


if __name__ == "__main__":
    unittest.main()
