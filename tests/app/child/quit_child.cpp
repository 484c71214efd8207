// A small program with the application's start and end (begin_application,
// end_application) for the tests that end it with a termination signal.
// Its temporary folder is TMPDIR. One mode a run:
//   quit_child set           a set's temporary file of aligned photos exists,
//                            written by the set's document
//   quit_child save TARGET   a 16-bit TIFF save of 64 x 40 pixels to TARGET
//                            runs on the worker, held for a minute between
//                            writing its temporary file and renaming it
//   quit_child stuck         the main thread is held up for a minute
//   quit_child save-now TARGET  the same save at once on the main thread;
//                            prints "saved" or why it failed, then quits
//   quit_child tags PHOTO    the tag copy from PHOTO prepared as Step 3
//                            prepares it (exiftool on PATH), its folder kept
// It prints "ready" once there, then serves its event loop until it quits.
#include "app/common/app_lifetime.h"
#include "app/common/hdr_image_document.h"
#include "app/common/saving_with_metadata.h"
#include "app/common/worker.h"

#include <QApplication>
#include <QThread>
#include <QTimer>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void ready()
{
    std::printf("ready\n");
    std::fflush(stdout);
}

// A 16-bit TIFF of 64 x 40 pixels to target.
tv::SaveResult save(const std::string& target)
{
    constexpr int kW = 64, kH = 40;
    static tv::MemoryUserDefaults defaults;
    tv::SavingServices services;
    services.defaults = &defaults;
    services.exiftoolPath = "/bin/true";
    tv::MivoMiscUtils utils(services);
    tv::ImageDims dims{};
    dims.width = kW;
    dims.height = kH;
    dims.samplesPerPixel = 3;
    dims.bitsIn = 16;
    dims.resolution = 300;
    dims.orientation = 1;
    utils.setImageDimsFrom(dims);
    const tv::Bytes pixels(size_t{kW} * kH * 3 * 2, 0x80);
    return utils.saveProcessedImage(&pixels, target, "", nullptr);
}

void start_save(const std::string& target)
{
    tv::ReplacementFile::set_commit_delay_for_tests(60000);
    auto* worker = new tv::Worker;
    worker->run([target] { save(target); }, [] {});
    ready();
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    tv::begin_application();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "set") {
        // Never released: only the end of the process may remove its file.
        auto* document = new tv::ZQHdrImageDocument;
        const tv::Bytes photos(4096, 7);
        if (!document->writeSourcePhotosDump(photos.data(), photos.size()))
            return 2;
        ready();
    } else if (mode == "save" && argc > 2) {
        start_save(argv[2]);
    } else if (mode == "save-now" && argc > 2) {
        const tv::SaveResult r = save(argv[2]);
        std::printf("%s\n", r.saved() ? "saved" : r.reason.c_str());
        std::fflush(stdout);
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    } else if (mode == "tags" && argc > 2) {
        tv::MemoryUserDefaults defaults;
        tv::SavingServices services;
        services.defaults = &defaults;
        tv::MivoMiscUtils(services).prepareMetadataCopy(argv[2]);
        ready();
    } else if (mode == "stuck") {
        QTimer::singleShot(0, [] {
            ready();
            QThread::sleep(60);
        });
    } else {
        std::fprintf(stderr, "usage: quit_child set | save TARGET | save-now TARGET | tags PHOTO | stuck\n");
        return 2;
    }
    tv::end_application(QApplication::exec());
}
