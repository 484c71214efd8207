// Source photos as the workflow meets them: one call describes a photo (size,
// depth, orientation, capture metadata, colour profile, caption block, where
// its embedded thumbnail lies, the RAW description), one call decodes it for
// a purpose (list thumbnail, preview, full resolution) and shows it in the
// orientation asked for, and one call develops a RAW file with explicit
// settings. TIFF (libtiff), JPEG (libjpeg), PSD and camera RAW (LibRaw) all go
// through here; the application links none of those libraries.
//
// Contract:
//  - Buffers: a description and a PhotoImage own what they hold (plain
//    vectors). decode_photo_into writes into a caller-owned slot of a photo
//    stack and allocates at most one photo's worth of scratch, freed before
//    it returns (none at all for upright TIFF, JPEG and PSD photos: rows go
//    straight into the slot).
//  - Threads: every call runs on the calling thread and keeps no state
//    between calls, so several photos may be described or decoded at once on
//    different threads. RAW development splits its passes over the engine's
//    threads and joins them within the call; decode_photo_stack decodes the
//    photos of a set side by side on threads it joins before returning.
//  - Progress: none; a decode is one step of its caller's progress.
//  - Return codes: 1 success; -1 bad argument, unknown format or the file
//    cannot be opened (a description passes the reader's own negative code
//    on); -2 a layout that cannot be shown as RGB or grey (CMYK, palettes,
//    1/2/4/32-bit samples), or a decoded photo that does not fit its stack
//    slot; -3 read failure or damaged data: image data that ends early or
//    that the format's library reports corrupt (libjpeg's premature-end and
//    corrupt-data warnings, libtiff's errors while reading rows, PSD rows that
//    do not decode from their byte counts, RAW data cut short) is never
//    filled in; -4 out of memory; -5 a depth pair
//    the orientation step cannot take; kMemoryRoomExceeded (memory_room.h)
//    libjpeg's whole-photo buffers beyond what the process may reserve,
//    refused by the library before it reserved them
//    (jpeg_hold_library_memory), or a RAW preview's image beyond what the
//    room reserved for it and the preview leaves (reserve_memory: decodes
//    side by side share the room, a decode waiting for room that others
//    hold); kJpegTooManyScans (jpeg_markers.h) a
//    JPEG, or a TIFF's JPEG strip, of more scans than the program reads,
//    found before anything is decoded; kRawReaderFailed (raw_reader.h) the
//    RAW reader's process failed on a RAW file (it died, or ran out of its
//    time or memory); kRawCorrectionNotApplied and kRawTooSmallToDevelop
//    (raw_info.h) an honest RAW file the program does not read, for the
//    reason each names. A failure leaves a slot's bytes
//    untouched only where the decoder had not begun writing rows; a
//    PhotoImage is left as it was.
//
// Files are hostile input: every offset and length read from a file is
// bounded by the file before anything is read or allocated, and so is every
// size: a TIFF or PSD whose header declares more rows than its image data
// can decode to (uncompressed data shorter than its rows; compressed data
// beyond its codec's greatest expansion, listed in tiff_data_bound.h; each
// byte of the file counted once, however many strips or tiles point at it)
// is refused as damaged (-3) before a row is reserved. A 125 KB TIFF
// declaring 65535 x 65535 pixels had 12.9 GB zero-filled for it, over a
// minute, before its first row was read. Within that bound, the rows of a
// TIFF or PSD (and a tile's samples) are held as they decode, at most 32
// times what has decoded (photo_rows.h): image data that does not decode is
// refused at its first strip, tile or row (a 1.5 MB TIFF of random LZW
// strips had 3.44 GB reserved for its rows first, a 19 MB PSB of random
// PackBits rows declaring 20000 x 20000 1.2 GB), and a PSD's row byte counts
// must each fit a row and together fit the file before a row is read. A DNG
// is held to the same bound by
// its description (getRawInfo: through LibRaw and through our own DNG layer
// alike) and again by every development, and a RAW file's bitmap preview is
// reserved only for the bytes LibRaw read.
#pragma once

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"
#include "imageio/metadata/photo_metadata.h"
#include "imageio/raw/raw_info.h"
#include "imageio/raw/raw_reader.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tv {

enum class PhotoFormat : int32_t {
    Unknown = 0,
    Tiff = 1,
    Jpeg = 2,
    Psd = 3,
    Raw = 4, // camera RAW and DNG
};

// Where a file embeds a small JPEG of itself; length 0 when it does not.
struct EmbeddedThumbnail {
    int32_t offset = 0; // bytes from the start of the file
    int32_t length = 0; // bytes
};

// Upper bound of a profile, caption block or embedded thumbnail read from a
// file, besides the file's own size: a larger length is a damaged file.
inline constexpr int64_t kMaxPhotoMetadataBlock = 16 << 20;


// Everything the Step 1 checks and the later steps read of one photo.
struct PhotoDescription {
    PhotoFormat format = PhotoFormat::Unknown;
    int32_t width = 0;        // as stored (RAW: as developed, already upright)
    int32_t height = 0;
    int32_t bits = 0;         // bits per sample (RAW: of the developed photo)
    int32_t samples = 0;      // samples per pixel as stored (JPEG: components)
    int32_t resolution = 0;   // dots per inch as recorded (TIFF, PSD horizontal; JPEG density); RAW 0
    int32_t orientation = 0;  // Exif 1..8 as the file records it, 0 when absent; RAW from its flip code
    // The size of iccProfile, 0 for none.
    int32_t iccLength = 0;
    // The profile the file embeds, when it is one usable for the photo's RGB
    // samples (icc_profile_is_usable) and within kMaxPhotoMetadataBlock;
    // empty otherwise, and for a grey photo. An RGB photo without one whose
    // Exif says Adobe RGB (1998), and a RAW photo: the application's profile
    // of the space its decoded pixels are in (describe_photo says which). The one
    // judgement of a photo's profile: the workflow takes this one at Next
    // too, not the decode's.
    std::vector<uint8_t> iccProfile;
    // RAW photos: the file's largest embedded preview stands in for the
    // photo (raw_preview_is_large_enough); otherwise the file is developed.
    bool rawFromPreview = false;
    // RAW photos: the application's profile (0 sRGB, 1 Adobe RGB (1998)) of
    // the space the camera's own images in the file are in by its Exif, its
    // embedded thumbnail among them.
    int32_t rawCameraSpace = 0;
    std::vector<uint8_t> iptc;       // the caption block at exif words 18 and 19, when it could be read
    ExifRecord exif{};               // as the metadata reader fills it (RAW: from the RAW description)
    GpsRecord gps{};                 // all zero for RAW photos
    EmbeddedThumbnail thumbnail;     // exif words 16 and 17
    RawInfo raw{};                   // RAW photos only
    int64_t fileSize = 0;            // bytes
};

// Describes the photo at path, read as the given format (the caller's file
// type table decides it). The description is filled in any case as far as
// the file could be read. Returns 1; -1 for an unknown format or a null
// argument; otherwise the negative code of the format's reader (RAW
// getRawInfo through the RAW reader, raw_reader.h, which adds
// kRawReaderFailed; TIFF read_tiff_info, PSD read_psd_info, JPEG infojpg,
// which refuses a frame its image data cannot hold), or -3 when the reader
// gave no width or height (a TIFF cut before its directory).
//
// A RAW photo is labelled with the profile of the space its decode is in,
// one profile from the Step 1 list to the saved file: a developed photo with
// the application's sRGB profile (every development is made into sRGB); a
// photo whose large enough embedded preview stands in for it with the
// preview's own profile when it embeds a usable one, else with the space the
// file's Exif names (ColorSpace 1: sRGB; "uncalibrated" with the
// interoperability index "R03": Adobe RGB (1998)), else sRGB. By the same
// Exif rule, a JPEG, TIFF or PSD photo of RGB samples that embeds no usable
// profile is labelled with the application's Adobe RGB (1998) profile when
// its Exif says that space (as cameras set to it write their JPEGs); with
// anything else it keeps no profile.
int describe_photo(const std::string& path, PhotoFormat format, PhotoDescription* out);

// Why a description was refused, as far as the file itself shows it: the
// readers' codes alone cannot say (a PSD reader refuses a CMYK file and a cut
// one alike, LibRaw refuses random bytes and a JPEG named .cr2 alike), so the
// file's first bytes are looked at again.
enum class PhotoRefusal : int32_t {
    Unreadable = 1, // the file cannot be opened (the file system says why)
    Empty,          // it holds no bytes
    NotItsFormat,   // its first bytes are another format's or no image's (random data, a JPEG named .tif)
    RawNotRecognised, // named as camera RAW, but not a RAW file the program reads (another kind of file,
                      // or a camera it does not know)
    Unsupported,    // of its format, in a layout the readers do not take (CMYK, indexed or grey PSD, BigTIFF,
                    // an arithmetic-coded JPEG declaring more than 65536 samples a byte)
    Damaged,        // of its format, but cut short or inconsistent
    NoMemory,
    TooManyScans,   // a JPEG of more scans than kMaxJpegScans: valid, but more than the program reads
    RawReaderFailed, // the RAW reader failed on it (kRawReaderFailed: LibRaw crashed, or ran out of time or memory)
    RawCorrectionNotApplied, // a DNG asking for a correction of its samples the program does not apply
                             // (kRawCorrectionNotApplied: a MapTable, a warp)
    RawTooSmall,     // a RAW photo with a side too short for the RAW decoder (kRawTooSmallToDevelop)
};

// The refusal behind describe_photo's negative code for the file at path,
// read as `format`. Reads at most the file's first 32 bytes.
PhotoRefusal photo_refusal(const std::string& path, PhotoFormat format, int code);

// The ExifRecord of a RAW photo from its description (values scaled by
// 100000): exposure, f-number, focal length and focal-plane resolution as
// (v, 100000) with the denominator only when v > 0; ISO, 35 mm focal length,
// unit, thumbnail place, make-and-model and date texts (no date for a file
// without one, which RawInfo gives as the epoch). Every other word is left
// as the caller passed it (zero).
void exif_record_from_raw_info(const RawInfo& raw, ExifRecord* exif);

// The Exif orientation (1..8) in which the program shows a described photo:
// an 8-bit JPEG as its tag says, a RAW photo turned by its flip (6 or 8 a
// quarter, 3 half round), anything else as stored (1).
int32_t photo_shown_orientation(const PhotoDescription& d);

// The one rule for turning decoded pixels: the orientation actually applied
// to an image of width x height decoded from a photo of this format that is
// shown in `orientation`. A JPEG (or its embedded thumbnail) always follows
// it; a RAW image for a half turn always, for a quarter turn only when the
// image came out wider than high, because a developed photo or a preview may
// be upright already; TIFF and PSD photos are never turned. 1 = as decoded.
int32_t photo_turn(PhotoFormat format, int32_t orientation, int32_t width, int32_t height);

// The size a described photo is shown in: a JPEG's stored width and height
// swap when it is shown turned a quarter; a RAW description is upright.
PhotoSize photo_shown_size(const PhotoDescription& d, int32_t orientation);

// True when a RAW file's largest embedded preview of previewWidth x
// previewHeight stands in for the photo itself: it covers at least 80 % of
// the described width + height. Otherwise the file is developed.
bool raw_preview_is_large_enough(int32_t previewWidth, int32_t previewHeight, const PhotoDescription& d);

// Whether the image data of a described photo can hold the size its header
// declares, by the bound its decoder holds it to before reserving anything
// (a TIFF's strips or tiles against their codec, tiff_data_bound.h; a PSD's
// planes against the file; a JPEG's and a RAW file's descriptions have held
// it already): 1, else the decoder's refusal (-3 damaged, -2 a codec without
// a bound of its own, -1 the file cannot be opened). Headers and offsets
// only. Asked before a photo is refused for its size, so that a damaged file
// declaring 65535 x 65535 pixels is called damaged, not too large.
int photo_declared_size_holds(const std::string& path, const PhotoDescription& d);

enum class PhotoPurpose : int32_t {
    Thumbnail,      // the file's embedded JPEG thumbnail when it has a usable one (a JPEG
                    // photo's only when its own data reaches its end marker: a file cut short
                    // is refused, -3, without decoding it); else a JPEG reduced (see
                    // kThumbnailDecodeSide), a RAW file as Preview but developed at half
                    // size, any other file as Preview
    Preview,        // the photo; RAW through its largest embedded preview when large enough
    FullResolution, // as Preview (a large enough RAW preview stands in at full size too)
};

// A decoded photo: interleaved samples, rows packed, top row first.
struct PhotoImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t samples = 0;             // 3 (RGB; a decoded grey photo too), or 1 (grey, see greyAsStored)
    int32_t bits = 8;                // 8, or 16 in machine order
    std::vector<uint8_t> pixels;     // width x height x samples x bits / 8 bytes
    // The profile the decoded file carries as its decoder read it, not
    // judged: the workflow shows and saves the description's
    // (PhotoDescription::iccProfile), which the one rule accepted.
    std::vector<uint8_t> iccProfile;
    // Thumbnail purpose: true when this is the file's embedded thumbnail.
    // An embedded thumbnail comes back as stored, with the orientation it
    // still has to be shown in: photo_fit_thumbnail reduces it first and
    // turns the small result, the order the list's thumbnails are made in.
    bool embedded = false;
    int32_t pendingTurn = 1;
    // Thumbnail purpose: the shown size of the photo a reduced decode stands
    // for (0 when the image is at full size), the size the list's
    // thumbnail shape is taken from.
    int32_t fullWidth = 0;
    int32_t fullHeight = 0;
    // A grey photo decoded as stored (PhotoGrey::AsStored), one sample a
    // pixel, for its caller to spread to three once it is reduced.
    bool greyAsStored = false;
};

// A JPEG decoded for a thumbnail keeps at least this many pixels on its
// shorter side (the library's smallest scale n/8 that does): a list thumbnail
// is at most 180 x 120, and a photo of another shape than the first is
// fitted into the first one's thumbnail size, so 180 covers both sides.
inline constexpr int32_t kThumbnailDecodeSide = 180;

// How a grey photo (one sample a pixel) comes out of decode_photo: as RGB,
// its grey in each of three samples, or as it is stored, for a caller that
// reduces it first and then spreads the small result (photo_grey_as_rgb).
// A huge grey photo held at three samples costs three times its decode: a
// 30000 x 30000 grey JPEG 2.7 GB where 900 MB hold the same pixels.
enum class PhotoGrey : int32_t { AsRgb, AsStored };

// Decodes the photo described by d for a purpose into 8-bit samples (16-bit
// sources keep their high byte), shown in `orientation` through photo_turn.
// Every photo comes out as RGB, 3 samples: a layout with an extra channel
// (alpha, padding) has it skipped wherever it sits, and a grey photo of any
// format (and a grey embedded thumbnail) has its grey in each of the three;
// with PhotoGrey::AsStored a grey one keeps its one sample instead.
// Returns 1, or a negative code with out untouched.
int decode_photo(const std::string& path, const PhotoDescription& d, PhotoPurpose purpose, int32_t orientation,
                 PhotoImage* out, PhotoGrey grey = PhotoGrey::AsRgb);

// 8-bit grey samples (one a pixel) as RGB, each written three times: the
// widening decode_photo gives a grey photo, for pixels decoded as stored
// and reduced since. Throws std::bad_alloc when memory is short.
std::vector<uint8_t> photo_grey_as_rgb(const std::vector<uint8_t>& grey);

// One photo's place in a packed photo stack: photo k of n starts at byte
// k x width x height x samples x bits / 8, the layout the merge takes.
struct PhotoSlot {
    uint8_t* pixels = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t samples = 0; // 3: every decoded photo is RGB
    int32_t bits = 8;    // 8 or 16
};

// The bytes of a stack of count photos, or nothing when a factor is not
// positive or the product does not fit.
std::optional<size_t> photo_stack_bytes(int32_t count, int32_t width, int32_t height, int32_t samples,
                                        int32_t bits);
// Slot `index` of a stack of that geometry that starts at `stack`.
PhotoSlot photo_stack_slot(uint8_t* stack, int32_t index, int32_t width, int32_t height, int32_t samples,
                           int32_t bits);

// A packed stack for count photos of that geometry whose pages are advised
// as huge pages before the vector's zero fill: on 4 kB pages the faults of
// the 72 MB stack of three 24 MP photos took 0.3 s on one thread (measured),
// on 2 MB pages a few milliseconds. Empty when photo_stack_bytes gives
// nothing; throws std::bad_alloc as a vector does.
std::vector<uint8_t> photo_stack_buffer(int32_t count, int32_t width, int32_t height, int32_t samples,
                                        int32_t bits);

// decode_photo_into for every photo of a set: photo k (paths[k], described by
// descriptions[k]) goes into slot k of the stack at `stack`, up to `threads`
// photos at once (threads <= 0: the processor count), each on a thread
// created and joined within the call. Returns 1; -1 when the lists are empty
// or differ in length; otherwise the code of the first photo, in set order,
// that failed (the others are decoded all the same).
int decode_photo_stack(const std::vector<std::string>& paths, const std::vector<PhotoDescription>& descriptions,
                       PhotoPurpose purpose, int32_t orientation, int32_t threads, uint8_t* stack, int32_t width,
                       int32_t height, int32_t samples, int32_t bits);

// Decodes the photo straight into its slot at the slot's depth: 16-bit
// samples keep their high byte in an 8-bit slot, 8-bit samples are widened
// (x 257, so 255 becomes 65535) in a 16-bit one. Upright TIFF, JPEG and PSD
// rows go directly into the slot; a turned photo and a RAW photo use one
// photo's worth of scratch. The Thumbnail purpose is not taken here (-1).
// -2 when the upright decoded photo does not have the slot's width, height
// and samples (nothing written then).
int decode_photo_into(const std::string& path, const PhotoDescription& d, PhotoPurpose purpose,
                      int32_t orientation, const PhotoSlot& slot);

// Development settings of one RAW file.
struct RawDevelopment {
    int32_t conversionType = 0;  // 0..2; anything else counts as 0
    int32_t outputColorSpace = 1; // 0 sRGB, 1 Adobe RGB (1998), 2 ProPhoto RGB
    int32_t temperature = 0;     // kelvin; 0 the camera's white balance
    bool highlightRecovery = false;
    bool turnByFlip = false;     // turn the developed photo by the RAW flip code 3, 4, 5 or 6
    int32_t threads = 0;         // passed to the developer (which uses the engine's count)
};

// Develops the RAW file described by `info` (from the description) into
// 16-bit RGB, within the memory LibRaw itself needs (develop_raw_rows).
// Returns 1; -1 for a description without a size; -4 when memory cannot be
// had; -3 when the development gives no full-size rows (conversion type 2,
// LibRaw's small 8-bit image, is not a photo); the developer's own code (0
// or less) when it fails.
int develop_photo(const std::string& path, const RawInfo& info, const RawDevelopment& settings, PhotoImage* out);

// Reduces a Thumbnail-purpose image to width x height (the size it is shown
// in) and applies its pending turn: the image is resized first, to height x
// width when the turn is a quarter, and the small result is turned. A side
// of one pixel is the first line of the image resampled two pixels thick.
// 8-bit images only. Returns 1; -1 for a bad argument or size; -2 for a 16-bit
// image.
int photo_fit_thumbnail(const PhotoImage& image, int32_t width, int32_t height, std::vector<uint8_t>* out);

} // namespace tv
