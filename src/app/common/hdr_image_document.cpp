/*
 * Keeps one photo set's state in order: it counts selected photos, resets the set, copies its
 * image information to and from a keyed dictionary, and lets go of its images and temporary file.
 * Abandoning a set and destroying the document both end in release(), which gathers the image
 * handles and passes them on in one batch. Two process-wide function pointers decide how images
 * are freed and how the file is removed, so either can be replaced without touching the document.
 */
#include "app/common/hdr_image_document.h"

#include "app/common/temporary_files.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace tv {

namespace {
// Atomic because documents may be released on one thread while another installs a replacement;
// each call loads the pointer once.
std::atomic<ZQHdrImageDocument::TemporaryFileRemover> g_temporaryFileRemover{
    &ZQHdrImageDocument::removeTemporaryFileNow};
void release_images_now(std::vector<SharedBytes>&& images)
{
    images.clear();
}
std::atomic<ZQHdrImageDocument::ImageReleaser> g_imageReleaser{&release_images_now};
} // namespace

int ZQHdrImageDocument::selectedCount() const
{
    return static_cast<int>(std::count_if(photos.begin(), photos.end(), [](const SourcePhoto& p) { return p.selected; }));
}

ImageDims ZQHdrImageDocument::imageDimsData() const
{
    ImageDims d{};
    d.width = working.width;
    d.height = working.height;
    d.samplesPerPixel = working.samples;
    // The input depth comes from the working shape, not from bpsIn, while the output depth is the
    // document's bpsOut.
    d.bitsIn = working.bits;
    d.bitsOut = bpsOut;
    d.resolution = description.dpi;
    d.iccLength = description.iccLength;
    d.is16to8 = 0;
    d.iptcLength = static_cast<int32_t>(description.iptc.size());
    d.orientation = description.orientation;
    return d;
}

void ZQHdrImageDocument::resetPhotos()
{
    photos.clear();
    working = {};
    exifFound = false;
    // The set is abandoned: its images and temporary file go, and its image
    // information starts afresh.
    release();
    indexBasePhoto = -1;
    wOrigUncropped = hOrigUncropped = wFullResImage = hFullResImage = rowFullResImage = 0;
    sppImage = 3;
    bpsIn = 8;
    bpsOut = 8;
    cntSourcePhotos = wPreview = hPreview = 0;
}

void ZQHdrImageDocument::updateExifFound()
{
    // Every listed photo must carry an exposure time, not only the last
    // batch: the merge reads all their exposures.
    const MetaData metadata;
    // The empty check is needed because all_of is true for an empty list; with three photos, one
    // lacking the exposure data gives false.
    exifFound = !photos.empty() && std::all_of(photos.begin(), photos.end(), [&](const SourcePhoto& p) {
        return metadata.scanExif(p.description.exif) != 0;
    });
}

ZQHdrImageDocument::~ZQHdrImageDocument() { release(); }

namespace {

// The eleven integer fields by key, in the document's order.
template <class Doc, class F>
void for_each_info_field(Doc& d, F&& f)
{
    // The last argument marks a size, for which zero or less means not known yet.
    f(kWidthOrigUncropped, d.wOrigUncropped, true);
    f(kHeightOrigUncropped, d.hOrigUncropped, true);
    f(kWidthFullRes, d.wFullResImage, true);
    f(kHeightFullRes, d.hFullResImage, true);
    f(kRowFullRes, d.rowFullResImage, true);
    f(kSamplesPerPixel, d.sppImage, false);
    f(kBitsPerSampleOrig, d.bpsIn, false);
    f(kBitsPerSampleFinal, d.bpsOut, false);
    f(kCountSourcePhotos, d.cntSourcePhotos, false);
    f(kWidthPreview, d.wPreview, true);
    f(kHeightPreview, d.hPreview, true);
}

} // namespace

ImageInfoDico ZQHdrImageDocument::getZQImageInfosDico() const
{
    ImageInfoDico info;
    for_each_info_field(*this, [&](const char* key, const int32_t& value, bool isSize) {
        // An unknown size gets no key, whereas a count or depth is written even at 0: after a
        // reset, cntSourcePhotos appears but wPreview does not.
        if (!isSize || value > 0)
            info[key] = value;
    });
    return info;
}

void ZQHdrImageDocument::setZQImageInfosFrom(const ImageInfoDico& info)
{
    // A missing key leaves its field alone, so a wPreview of 640 survives a dictionary without
    // that key.
    for_each_info_field(*this, [&](const char* key, int32_t& value, bool) {
        auto it = info.find(key);
        if (it != info.end())
            value = static_cast<int32_t>(it->second);
    });
}

bool ZQHdrImageDocument::writeSourcePhotosDump(const uint8_t* data, size_t size, const std::string& folder)
{
    std::string path = write_private_temporary_file(kSourcePhotosDumpName, data, size, folder);
    // On a failed write the document keeps the dump path it already had.
    if (path.empty())
        return false;
    setSourcePhotosDumpPath(std::move(path));
    return true;
}

void ZQHdrImageDocument::removeTemporaryFileNow(const std::string& path)
{
    // A failure is only reported on stderr; the caller is not told.
    if (!remove_temporary_file(path))
        std::fprintf(stderr, "Tried but failed to remove temporary file: %s\n", path.c_str());
}

void ZQHdrImageDocument::setTemporaryFileRemover(TemporaryFileRemover remover)
{
    // Null restores the default, so the stored pointer can be called without a check.
    g_temporaryFileRemover = remover ? remover : &ZQHdrImageDocument::removeTemporaryFileNow;
}

void ZQHdrImageDocument::removeTemporaryFile(const std::string& path)
{
    g_temporaryFileRemover.load()(path);
}

void ZQHdrImageDocument::setImageReleaser(ImageReleaser releaser)
{
    g_imageReleaser = releaser ? releaser : &release_images_now;
}

void ZQHdrImageDocument::release()
{
    std::vector<SharedBytes> images;
    for (auto& entry : metadataDico_)
        images.push_back(std::move(entry.second));
    metadataDico_.clear();
    for (SharedBytes* image : {&alignedPhotosForPreview_, &mergedHdrForPreview_, &ghostMasksForPreview_})
        images.push_back(std::move(*image));
    // The remover receives a reference to the member, so the path is cleared only after the call.
    if (!sourcePhotosDumpPath_.empty())
        removeTemporaryFile(sourcePhotosDumpPath_);
    sourcePhotosDumpPath_.clear();
    for (SharedBytes* image : {&mergedHdrFullRes_, &ghostMasksFullRes_, &finalImageFullRes_, &hslMap_})
        images.push_back(std::move(*image));
    savePath_.clear();
    // Empty slots are dropped first, so a document holding no images never calls the releaser.
    std::erase(images, nullptr);
    if (!images.empty())
        g_imageReleaser.load()(std::move(images));
}

} // namespace tv
