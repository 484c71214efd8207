// The document of one bracketed set: its photos, one row each, what the
// checks and the thumbnail pass found for the set as a whole, and what the
// later steps hand each other: the image information (sizes and depths at
// preview and full resolution), the source profile, the aligned preview
// photos, the preview and full-resolution HDR images, the ghost masks, the
// final image, the finishing step's HSL map and the temporary file of the
// aligned full-resolution photos. Plain C++ and Qt-free; the workflow
// controller owns one and hands it on from step to step. The document does
// no processing: it stores and hands out.
//
// Images are held by reference (SharedBytes): a setter keeps what it is
// given and lets go of what it held. The temporary file is the document's:
// release() (and the destructor) removes it, while setting another path
// leaves the earlier file alone (the process removes it when it ends,
// temporary_files.h).
//
// Threads: the main thread, except that the full-resolution worker writes
// the final image and the image information while the main thread leaves
// the document alone.
#pragma once

#include "app/common/exposure_report.h"
#include "app/common/photo_services.h"
#include "app/common/workflow_records.h"
#include "imageio/imageio.h"

#include <map>
#include <string>
#include <vector>

namespace tv {

// One listed photo.
struct SourcePhoto {
    std::string path;
    bool selected = true;         // merged with the others; a new photo starts selected
    Bytes thumbnail;              // the list thumbnail, 8-bit interleaved, the document's thumbnail size
    PhotoDescription description; // as the checks read it (its exif is the photo's ExifRecord)
    // The file as it was when described: a later look tells a replaced file
    // by it (listed_photo_changed).
    std::optional<FileIdentity> file;
    // Luminance histogram of what the thumbnail pass decoded (the embedded
    // thumbnail or the photo itself), for the exposure report.
    LuminanceHistogram histogram;
    // The Exif orientation (1..8) in which the program shows the photo, from
    // photo_shown_orientation: decoding and thumbnails turn by it.
    int32_t orientation = 1;

    // The quarter turn the workflow records as its flip code: 6 clockwise,
    // 5 counter-clockwise, 0 none or a half turn, which keeps the shape (a
    // RAW photo is turned a quarter only when it is decoded wider than high,
    // see photo_turn).
    int32_t flip() const { return orientation == 6 ? 6 : orientation == 8 ? 5 : 0; }
};

// Width, height, samples per pixel and bits per sample of an image of the set.
struct ImageShape {
    int32_t width = 0;
    int32_t height = 0;
    int32_t samples = 0;
    int32_t bits = 0;
    bool operator==(const ImageShape&) const = default;
};

// What the checks settle for the set as a whole. The first photo's values,
// kept across later batches, which are compared with them.
struct SetDescription {
    ImageShape size;          // full size of the photos (upright), samples and bits
    int32_t dpi = 0;          // resolution; 0 when the photos differ
    int32_t iccLength = 0;    // 0 when none, or when the photos' profile lengths differ
    // Orientation recorded with the result: Exif 1..8 of a TIFF or JPEG, 1
    // when the program turns the photo itself, 0 for PSD and RAW photos.
    int32_t orientation = 0;
    Bytes profile;            // the first photo's ICC profile; empty while iccLength is 0
    GpsRecord gps{};          // the first photo's position
    Bytes iptc;               // the first photo's caption block
};

// The image information: the eleven integers of the document by key.
using ImageInfoDico = std::map<std::string, int64_t>;

inline constexpr const char* kWidthOrigUncropped = "WidthOrigUncropped";
inline constexpr const char* kHeightOrigUncropped = "HeightOrigUncropped";
inline constexpr const char* kWidthFullRes = "WidthFullRes";
inline constexpr const char* kHeightFullRes = "HeightFullRes";
inline constexpr const char* kRowFullRes = "RowFullRes";
inline constexpr const char* kSamplesPerPixel = "SamplesPerPixel";
inline constexpr const char* kBitsPerSampleOrig = "BitsPerSampleOrig";
inline constexpr const char* kBitsPerSampleFinal = "BitsPerSampleFinal";
inline constexpr const char* kCountSourcePhotos = "CountSourcePhotos";
inline constexpr const char* kWidthPreview = "WidthPreview";
inline constexpr const char* kHeightPreview = "HeightPreview";
// The one key of the metadata dictionary.
inline constexpr const char* kColorSyncProfileData = "ColorSyncProfileData";

class ZQHdrImageDocument {
public:
    ZQHdrImageDocument() = default;
    ~ZQHdrImageDocument();
    // One document owns one temporary file: never copied.
    ZQHdrImageDocument(const ZQHdrImageDocument&) = delete;
    ZQHdrImageDocument& operator=(const ZQHdrImageDocument&) = delete;

    std::vector<SourcePhoto> photos; // in list order, at most 5
    SetDescription description;
    // The working size: the thumbnails' while in Step 1; 0 for an empty list.
    ImageShape working;
    // The size of the list's thumbnails (samples; bits are 8).
    ImageShape thumbnail;
    int32_t bpsOut = 8;       // bits per sample of results
    bool exifFound = false;   // every listed photo carries an exposure time

    // Photos whose selection is on.
    int selectedCount() const;
    // `imageDimsData` of the set: the working size, 8 bits out until a full-
    // resolution pass, resolution, profile and caption lengths, orientation.
    ImageDims imageDimsData() const;
    // Empties the list and the working size, releases the set's images and
    // resets the image information (the set's description and its first
    // photo's metadata stay, as the list's Restart leaves them).
    void resetPhotos();
    // Recomputes exifFound over the listed photos.
    void updateExifFound();

    // The photo the last merge based its ghost removal on (-1 none yet).
    int32_t indexBasePhoto = -1;

    // Image information. Sizes before the alignment crop (never set by any
    // step), of the full-resolution result, its row length in samples,
    // samples per pixel, source depth (the result depth is bpsOut above),
    // photos merged, preview size.
    int32_t wOrigUncropped = 0, hOrigUncropped = 0;
    int32_t wFullResImage = 0, hFullResImage = 0;
    int32_t rowFullResImage = 0;
    int32_t sppImage = 3;
    int32_t bpsIn = 8;
    int32_t cntSourcePhotos = 0;
    int32_t wPreview = 0, hPreview = 0;

    // The eleven integers by key: samples, both depths and the count always;
    // each size only when above 0.
    ImageInfoDico getZQImageInfosDico() const;
    // Stores each of the eleven keys present; absent keys leave their field.
    void setZQImageInfosFrom(const ImageInfoDico& info);

    // kColorSyncProfileData -> the source photo's ICC profile.
    const std::map<std::string, SharedBytes>& getMetadataDico() const { return metadataDico_; }
    void setMetadataDico(std::map<std::string, SharedBytes> dico) { metadataDico_ = std::move(dico); }
    // The aligned preview-size photos, 8-bit interleaved, one after another.
    const SharedBytes& getAlignedPhotosForPreview() const { return alignedPhotosForPreview_; }
    void setAlignedPhotosForPreview(SharedBytes d) { alignedPhotosForPreview_ = std::move(d); }
    // The preview HDR, RgbePlanarRows.
    const SharedBytes& getMergedHdrForPreview() const { return mergedHdrForPreview_; }
    void setMergedHdrForPreview(SharedBytes d) { mergedHdrForPreview_ = std::move(d); }
    // The preview ghost mask, 1 bit a pixel.
    const SharedBytes& getGhostMasksForPreview() const { return ghostMasksForPreview_; }
    void setGhostMasksForPreview(SharedBytes d) { ghostMasksForPreview_ = std::move(d); }
    // The temporary file of the aligned full-resolution photos ("" none).
    const std::string& getSourcePhotosDumpPath() const { return sourcePhotosDumpPath_; }
    void setSourcePhotosDumpPath(std::string path) { sourcePhotosDumpPath_ = std::move(path); }
    // The full-resolution HDR, RgbePlanarRows.
    const SharedBytes& getMergedHdrFullRes() const { return mergedHdrFullRes_; }
    void setMergedHdrFullRes(SharedBytes d) { mergedHdrFullRes_ = std::move(d); }
    const SharedBytes& getGhostMasksFullRes() const { return ghostMasksFullRes_; }
    void setGhostMasksFullRes(SharedBytes d) { ghostMasksFullRes_ = std::move(d); }
    // The final full-resolution image, interleaved, bpsOut bits a sample.
    const SharedBytes& getFinalImageFullRes() const { return finalImageFullRes_; }
    void setFinalImageFullRes(SharedBytes d) { finalImageFullRes_ = std::move(d); }
    const SharedBytes& getHslMap() const { return hslMap_; }
    void setHslMap(SharedBytes d) { hslMap_ = std::move(d); }
    void setSavePath(std::string path) { savePath_ = std::move(path); }

    // Writes the aligned full-resolution photos, end to end with no header,
    // to a new private temporary file and keeps its path. false (a message
    // on the standard error, the path unchanged) when it cannot be written.
    // folder: the temporary folder when empty.
    bool writeSourcePhotosDump(const uint8_t* data, size_t size, const std::string& folder = {});

    // Lets go of the set's images, in the order the steps fill them, and
    // removes the temporary file (a failure is logged with "Tried but failed
    // to remove temporary file: <path>" and release goes on) through the
    // remover set below. The image information and the photo list stay.
    void release();

    // How the documents remove their temporary files: at once by default.
    // The application has it done on a worker thread: removing 1.4 GB of
    // aligned photos takes the file system about 1 s under load. The file
    // stays recorded until it is gone, so a quit meanwhile still removes it.
    using TemporaryFileRemover = void (*)(const std::string& path);
    static void setTemporaryFileRemover(TemporaryFileRemover remover);
    // Removes the file as release does (logging a failure), at once.
    static void removeTemporaryFileNow(const std::string& path);
    // How the documents let go of their images in release: at once by
    // default. The application drops them on a worker thread: unmapping the
    // half gigabyte a 24 MP set holds takes the main thread 40 ms and more.
    // The releaser is handed the last references the document held.
    using ImageReleaser = void (*)(std::vector<SharedBytes>&& images);
    static void setImageReleaser(ImageReleaser releaser);

    // Removes a temporary file of a document through the remover set above,
    // as release does: for a set's older file given up on the main thread.
    static void removeTemporaryFile(const std::string& path);

private:
    std::map<std::string, SharedBytes> metadataDico_;
    SharedBytes alignedPhotosForPreview_;
    SharedBytes mergedHdrForPreview_;
    SharedBytes ghostMasksForPreview_;
    std::string sourcePhotosDumpPath_;
    SharedBytes mergedHdrFullRes_;
    SharedBytes ghostMasksFullRes_;
    SharedBytes finalImageFullRes_;
    std::string savePath_;
    SharedBytes hslMap_;
};

} // namespace tv
