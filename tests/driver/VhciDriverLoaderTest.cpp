// Making sure the vhci_hcd driver is there: the order of the attempts and
// the texts of a failed module insertion, played by the kernel stand-in.
#include "driver/VhciDriverLoader.h"

#include "support/KernelStandIn.h"
#include "support/TestEventLoop.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test starts from a kernel that has no driver and no module files, adds the files or
// failures it needs, then runs the loader and compares the images inserted with the texts printed.
// The printed texts land in a plain vector in the order they were given, so a test can demand an
// exact sequence and not just a match.
class DriverLoading : public ::testing::Test {
protected:
    // Static, because the constructor calls it to build the first members, before the fixture is
    // complete.
    static KernelStandIn::Options noDriver()
    {
        KernelStandIn::Options o;
        o.driverPresent = false;
        return o;
    }
    // The callback stores into output_, so output_ is declared before loader_: it exists before
    // the loader can print and outlives it on destruction. The same holds for kernel_, which the
    // loader is given at construction.
    DriverLoading() : kernel_(noDriver()), loader_(kernel_, [this](const std::string& t) { output_.push_back(t); }) {}
    LogCapture log_;
    KernelStandIn kernel_;
    std::vector<std::string> output_;
    VhciDriverLoader loader_;
};

TEST(DriverLoadingPresent, DriverAlreadyThereRunsNothing)
{
    KernelStandIn kernel;
    // No output callback is given here; this path is expected to end before there is anything to
    // print.
    VhciDriverLoader loader(kernel, nullptr);
    EXPECT_TRUE(loader.preloadDriver());
    EXPECT_EQ(kernel.moduleLoaderRuns(), 0);
    EXPECT_TRUE(kernel.insertedImages().empty());
}

TEST_F(DriverLoading, NothingAnywhereFailsAfterOneModuleLoaderRun)
{
    EXPECT_FALSE(loader_.preloadDriver());
    EXPECT_EQ(kernel_.moduleLoaderRuns(), 1);
    EXPECT_TRUE(kernel_.insertedImages().empty());
    EXPECT_TRUE(output_.empty());
}

TEST(DriverLoadingModprobe, ModuleLoaderThatLoadsTheDriverIsEnough)
{
    KernelStandIn::Options o;
    o.driverPresent = false;
    o.modprobeLoadsDriver = true;
    KernelStandIn kernel(o);
    // A complete pair of module files is put in place on purpose. If the loader went on to them
    // after modprobe had succeeded, the list of inserted images would not be empty.
    kernel.setModuleFile(ModuleSource::WorkingDirectory, KernelModule::UsbipCore, {1});
    kernel.setModuleFile(ModuleSource::WorkingDirectory, KernelModule::VhciHcd, {2});
    VhciDriverLoader loader(kernel, nullptr);
    EXPECT_TRUE(loader.preloadDriver());
    EXPECT_TRUE(kernel.insertedImages().empty());
}

TEST_F(DriverLoading, WorkingDirectoryModulesGoInCoreFirst)
{
    // The vhci-hcd file is registered before usbip-core, so the expected order {1, 1}, {2, 2} must
    // come from the loader and not from the order of this setup. The other two images have bytes
    // of their own, which would show a load from the wrong directory.
    kernel_.setModuleFile(ModuleSource::WorkingDirectory, KernelModule::VhciHcd, {2, 2});
    kernel_.setModuleFile(ModuleSource::WorkingDirectory, KernelModule::UsbipCore, {1, 1});
    kernel_.setModuleFile(ModuleSource::SystemDirectory, KernelModule::UsbipCore, {3});
    kernel_.setModuleFile(ModuleSource::SystemDirectory, KernelModule::VhciHcd, {4});
    EXPECT_TRUE(loader_.preloadDriver());
    EXPECT_EQ(kernel_.insertedImages(), (std::vector<Bytes>{{1, 1}, {2, 2}}));
}

TEST_F(DriverLoading, IncompleteWorkingDirectoryFallsBackToTheFixedPlace)
{
    // Half a pair counts as no pair: image {1} must not go in before the loader notices that
    // vhci-hcd.ko is missing. Inserting {1} and then {4} would mix modules from two places.
    kernel_.setModuleFile(ModuleSource::WorkingDirectory, KernelModule::UsbipCore, {1});
    kernel_.setModuleFile(ModuleSource::SystemDirectory, KernelModule::UsbipCore, {3});
    kernel_.setModuleFile(ModuleSource::SystemDirectory, KernelModule::VhciHcd, {4});
    EXPECT_TRUE(loader_.preloadDriver());
    EXPECT_EQ(kernel_.insertedImages(), (std::vector<Bytes>{{3}, {4}}));
}

TEST_F(DriverLoading, EmptyCoreModuleIsReportedAndTheSecondIsNotTried)
{
    // An empty file is found but unusable, which is a different case from a missing one. It ends
    // the attempt with two texts, the second saying "Success" because no system call failed and
    // the error number is 0.
    kernel_.setModuleFile(ModuleSource::WorkingDirectory, KernelModule::UsbipCore, {});
    kernel_.setModuleFile(ModuleSource::WorkingDirectory, KernelModule::VhciHcd, {2});
    EXPECT_FALSE(loader_.preloadDriver());
    EXPECT_EQ(output_, (std::vector<std::string>{"Error, zero byte usbip-core.ko, its probably corrupt",
                                                 "Cannot read 'usbip-core.ko': Success"}));
    EXPECT_TRUE(kernel_.insertedImages().empty());
    // Every text printed is logged at error level too.
    std::vector<std::string> errors;
    for (const LogCapture::Line& line : log_.lines())
        if (line.level == wxLOG_Error)
            errors.push_back(std::string(line.text.utf8_str()));
    EXPECT_EQ(errors, output_);
}

TEST_F(DriverLoading, RefusedModuleNamesTheFileTheResultAndTheReason)
{
    kernel_.setModuleFile(ModuleSource::SystemDirectory, KernelModule::UsbipCore, {1});
    kernel_.setModuleFile(ModuleSource::SystemDirectory, KernelModule::VhciHcd, {2});
    // The files can be read here, so the failure comes from the insertion itself and takes its
    // wording from insertErrorText().
    kernel_.setInsertError(ENOEXEC);
    EXPECT_FALSE(loader_.preloadDriver());
    ASSERT_EQ(output_.size(), 1u);
    EXPECT_EQ(output_[0], "init_module error inserting '/system/lib/modules/usbip-core.ko': -1 Invalid module format. "
                          "Your kernel probably was not compiled with dynamic module loading functionality");
    // The refused image is counted too, so one entry means that usbip-core was tried and vhci-hcd
    // was not.
    EXPECT_EQ(kernel_.insertedImages().size(), 1u);
}

TEST_F(DriverLoading, AnOpenFailureHasItsTexts)
{
    // Calls loadModule() directly, past the search for a complete pair, so that the open error
    // itself reaches the texts: EACCES is 13, "Permission denied".
    kernel_.setModuleOpenFailure(ModuleSource::WorkingDirectory, KernelModule::UsbipCore, EACCES);
    EXPECT_FALSE(loader_.loadModule(ModuleSource::WorkingDirectory, KernelModule::UsbipCore));
    EXPECT_EQ(output_, (std::vector<std::string>{"Failed to load driver usbip-core.ko, 13 (Permission denied)",
                                                 "Cannot read 'usbip-core.ko': Permission denied"}));
}

// Files another user could have planted where the client looks for its
// modules (the working directory may be anyone's) are never loaded.
TEST_F(DriverLoading, PlantedModuleFilesAreRefusedWithTheReason)
{
    using Kind = KernelStandIn::ModuleFileKind;
    struct Case {
        Kind kind;
        std::string text;
    };
    // Each case spoils one property of an otherwise acceptable file, in the order owner, mode,
    // regular file, symbolic link. Modes 0664 and 0646 set the write bit for the group and for
    // others separately, so a check of just one of them would let a case through.
    const Case cases[] = {
        {{65534, 0644, true, false}, "Module file usbip-core.ko not loaded: owned by uid 65534, not by root"},
        {{0, 0664, true, false}, "Module file usbip-core.ko not loaded: writable by group or others (mode 0664)"},
        {{0, 0646, true, false}, "Module file usbip-core.ko not loaded: writable by group or others (mode 0646)"},
        {{0, 0644, false, false}, "Module file usbip-core.ko not loaded: not a regular file"},
        {{0, 0644, true, true}, "Module file usbip-core.ko not loaded: it is a symbolic link"},
    };
    for (const Case& c : cases) {
        // The fixture is shared by all cases, so texts left from the previous one would break the
        // exact comparison and the count of one below.
        output_.clear();
        log_.clear();
        kernel_.setModuleFile(ModuleSource::WorkingDirectory, KernelModule::UsbipCore, {1}, c.kind);
        kernel_.setModuleFile(ModuleSource::WorkingDirectory, KernelModule::VhciHcd, {2});
        EXPECT_FALSE(loader_.preloadDriver());
        EXPECT_EQ(output_, std::vector<std::string>{c.text});
        EXPECT_EQ(log_.countContaining(wxString::FromUTF8(c.text), wxLOG_Error), 1u);
        EXPECT_NE(loader_.failureReason().find("usbip-core.ko: "), std::string::npos) << loader_.failureReason();
        EXPECT_TRUE(kernel_.insertedImages().empty()) << c.text;
        // A refusal must also close what it opened; a descriptor leaked in one case would still be
        // counted in the next.
        EXPECT_EQ(kernel_.openModuleFiles(), 0u);
    }
    // A root-owned file of mode 0755 is loaded.
    kernel_.setModuleFile(ModuleSource::WorkingDirectory, KernelModule::UsbipCore, {1}, Kind{0, 0755, true, false});
    // The vhci-hcd file is still in place from the last round of the loop, so replacing the core
    // file completes the pair. Success also has to clear the reason left by the refusals before
    // it.
    EXPECT_TRUE(loader_.preloadDriver());
    EXPECT_EQ(kernel_.insertedImages(), (std::vector<Bytes>{{1}, {2}}));
    EXPECT_TRUE(loader_.failureReason().empty());
}

TEST_F(DriverLoading, TheFailureReasonNamesEveryStepTried)
{
    // With vhci-hcd.ko present, the reason lists just usbip-core.ko as missing from the working
    // directory, but both files as missing from the system directory.
    kernel_.setModuleFile(ModuleSource::WorkingDirectory, KernelModule::VhciHcd, {2});
    EXPECT_FALSE(loader_.preloadDriver());
    EXPECT_EQ(loader_.failureReason(),
              "no vhci_hcd driver loaded; \"modprobe vhci-hcd\" exited with status 1; usbip-core.ko not found; "
              "/system/lib/modules/usbip-core.ko not found; /system/lib/modules/vhci-hcd.ko not found");

    kernel_.setModuleFile(ModuleSource::SystemDirectory, KernelModule::UsbipCore, {3});
    kernel_.setModuleFile(ModuleSource::SystemDirectory, KernelModule::VhciHcd, {4});
    kernel_.setInsertError(ENOEXEC);
    // A second run on the same loader must build its reason afresh, not append to the first. It
    // stops at the refused core module, so vhci-hcd.ko does not appear in the text.
    EXPECT_FALSE(loader_.preloadDriver());
    EXPECT_EQ(loader_.failureReason(),
              "no vhci_hcd driver loaded; \"modprobe vhci-hcd\" exited with status 1; usbip-core.ko not found; "
              "/system/lib/modules/usbip-core.ko: the kernel refused it (Invalid module format)");
}

TEST(DriverLoadingTexts, ModuleLoaderStatusInWords)
{
    // The argument is a wait status as system() returns it: -1 when no process could be started,
    // the exit code in the second byte, the signal number in the low bits. So 127 << 8 reads as
    // exit status 127, and a plain 9 as signal 9, not as exit status 9.
    EXPECT_EQ(VhciDriverLoader::moduleLoaderText(-1), "\"modprobe vhci-hcd\" could not be run");
    EXPECT_EQ(VhciDriverLoader::moduleLoaderText(127 << 8), "\"modprobe vhci-hcd\" exited with status 127");
    EXPECT_EQ(VhciDriverLoader::moduleLoaderText(9), "\"modprobe vhci-hcd\" ended by signal 9");
}

TEST(DriverLoadingTexts, InsertErrorReasons)
{
    // ENOENT and ESRCH have meanings of their own when a module is inserted, so their usual texts,
    // such as "No such file or directory", would mislead here. EPERM keeps its ordinary system
    // text.
    EXPECT_EQ(VhciDriverLoader::insertErrorText(ENOEXEC), "Invalid module format");
    EXPECT_EQ(VhciDriverLoader::insertErrorText(ENOENT), "Unknown symbol in module");
    EXPECT_EQ(VhciDriverLoader::insertErrorText(ESRCH), "Module has wrong symbol version");
    EXPECT_EQ(VhciDriverLoader::insertErrorText(EINVAL), "Invalid parameters");
    EXPECT_EQ(VhciDriverLoader::insertErrorText(EPERM), "Operation not permitted");
}

} // namespace
