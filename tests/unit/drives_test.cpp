// Which floppy drives A: and B: are when nothing names them: the legacy
// drives, then the USB floppy drives that a sysfs tree shows, here a tree
// made for the test as the kernel lays it out.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hosted/hosted.h"

namespace {

class FakeSystem {
public:
    FakeSystem() {
        char pattern[] = "/tmp/vaultix-sysfs-XXXXXX";
        root_ = mkdtemp(pattern);
        Make("sys/block");
        Make("dev");
    }
    ~FakeSystem() {
        std::string command = "rm -rf '" + root_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    std::string Sys() const { return root_ + "/sys"; }
    std::string Dev() const { return root_ + "/dev"; }

    // A SCSI disk behind a USB interface of the class and subclass given
    // (empty: not on USB at all), as /sys/block/NAME links to it.
    void Disk(const std::string& name, const std::string& klass, const std::string& subclass) {
        std::string bus = klass.empty() ? "pci0000:00/ata1/host0/target0:0:0/0:0:0:0"
                                        : "pci0000:00/usb1/1-" + name + "/1-" + name +
                                              ":1.0/host6/target6:0:0/6:0:0:0";
        std::string device = "sys/devices/" + bus + "/block/" + name;
        Make(device);
        if (!klass.empty()) {
            std::string interface = "sys/devices/pci0000:00/usb1/1-" + name + "/1-" + name + ":1.0";
            Write(interface + "/bInterfaceClass", klass + "\n");
            Write(interface + "/bInterfaceSubClass", subclass + "\n");
        }
        std::string link = root_ + "/sys/block/" + name;
        std::string target = "../devices/" + bus + "/block/" + name;
        EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
    }

    // A block device node in the fake /dev: the test's own loop-free
    // stand-in is any block device of the machine.
    bool LegacyDrive(int number) {
        const char* anyBlock = 0;
        for (const char* candidate : {"/dev/loop0", "/dev/sda", "/dev/vda", "/dev/nvme0n1"}) {
            struct stat info;
            if (stat(candidate, &info) == 0 && S_ISBLK(info.st_mode)) {
                anyBlock = candidate;
                break;
            }
        }
        if (anyBlock == 0)
            return false;
        std::string node = root_ + "/dev/fd" + std::to_string(number);
        return symlink(anyBlock, node.c_str()) == 0;
    }

    std::vector<std::string> Drives(std::vector<std::string>* sources = nullptr) const {
        static char paths[4][PATH_MAX];
        const char* from[4] = {};
        int count = SystemFloppyDrives(Sys().c_str(), Dev().c_str(), paths, from, 4);
        std::vector<std::string> found;
        for (int i = 0; i < count; ++i) {
            found.push_back(std::string(paths[i]).substr(root_.size()));
            if (sources)
                sources->push_back(from[i]);
        }
        return found;
    }

private:
    void Make(const std::string& relative) {
        std::string command = "mkdir -p '" + root_ + "/" + relative + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    void Write(const std::string& relative, const std::string& text) {
        FILE* file = fopen((root_ + "/" + relative).c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(text.c_str(), file);
        fclose(file);
    }
    std::string root_;
};

}  // namespace

TEST(SystemFloppyDrives, UsbFloppyDrivesOnlyInTheKernelsOrder) {
    FakeSystem system;
    EXPECT_TRUE(system.Drives().empty());
    system.Disk("sda", "", "");          // a SATA disk
    system.Disk("sdb", "08", "06");      // a USB stick: SCSI command set
    system.Disk("sdaa", "08", "04");     // floppy drives, named out of order
    system.Disk("sdc", "08", "04");
    system.Disk("sdd", "03", "04");      // another class altogether
    std::vector<std::string> sources;
    EXPECT_EQ(system.Drives(&sources), (std::vector<std::string>{"/dev/sdc", "/dev/sdaa"}));
    EXPECT_EQ(sources, (std::vector<std::string>{"USB floppy drive", "USB floppy drive"}));
}

TEST(SystemFloppyDrives, LegacyDrivesComeFirst) {
    FakeSystem system;
    system.Disk("sdb", "08", "04");
    if (!system.LegacyDrive(0))
        GTEST_SKIP() << "no block device to stand for /dev/fd0";
    std::vector<std::string> sources;
    EXPECT_EQ(system.Drives(&sources), (std::vector<std::string>{"/dev/fd0", "/dev/sdb"}));
    EXPECT_EQ(sources[0], std::string("legacy floppy drive"));
    ASSERT_TRUE(system.LegacyDrive(1));
    EXPECT_EQ(system.Drives(), (std::vector<std::string>{"/dev/fd0", "/dev/fd1", "/dev/sdb"}));
}
