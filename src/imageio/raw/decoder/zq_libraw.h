// The program's LibRaw subclass: LibRaw's processing steps run by our own
// pipeline, with a highlight mode of our own (100) and the extra passes of
// raw_passes.h. One object serves one file on one thread; LibRaw's reentrant
// build keeps all its state in the object, so objects on different threads
// never meet.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <libraw/libraw.h>

namespace tv {

struct RawInfo;
struct RawConversionOptions;

// What the Exif callback of one identification saw. LibRaw 0.20 does not keep
// the focal-plane tags nor the last Orientation, and it puts made-up values
// (1 s, f/1) in place of exposure tags written as 0, so these come from the
// callback; LibRaw's own fields are the fallback for files without TIFF tags.
struct RawExifScan {
    int64_t file_size = 0;
    bool has_exposure = false, has_fnumber = false, has_iso = false, has_focal = false;
    bool has_focal_35mm = false;
    float exposure = 0, fnumber = 0, iso = 0, focal = 0;
    int32_t focal_35mm = 0;
    float focal_plane_x_res = 0;
    int32_t focal_plane_unit = 0;
    int32_t last_orientation = 0; // 0 when no Orientation tag was read
    // Exif ColorSpace (1 sRGB, 0xFFFF uncalibrated; 0 when absent) and the
    // interoperability index of the Exif directory ("R98", "R03"; empty when
    // absent): the colour space of the images the camera made itself, its
    // previews among them.
    int32_t color_space = 0;
    char interop_index[8] = {};
    // Per TIFF directory (LibRaw's directory number): where its strips or
    // tiles lie, to refuse files whose image data is not in the file.
    struct Placement {
        std::vector<uint64_t> offsets, counts;
    };
    std::map<int, Placement> strips, tiles;
    bool damaged = false; // a value could not be read
};

class ZQLibRaw : public LibRaw {
public:
    ZQLibRaw();
    // With LibRaw's own option flags (0: LibRaw's defaults, which print data
    // errors).
    explicit ZQLibRaw(unsigned libraw_options);
    ~ZQLibRaw() override;
    ZQLibRaw(const ZQLibRaw&) = delete;
    ZQLibRaw& operator=(const ZQLibRaw&) = delete;

    // LibRaw's open_file, reading through a windowed buffer that seeks
    // without the kernel (zq_libraw.cpp says why). Returns LibRaw's code;
    // LIBRAW_FILE_UNSUPPORTED for a file whose camera names ran past LibRaw's
    // fields (libraw_text_guard.h).
    int open_path(const char* path);

    // open_path with the Exif scan on; scan may be null. Returns LibRaw's
    // code, or -3 when a strip or tile of the file lies outside it, when a
    // DNG's raw data cannot decode to the size its directory declares from
    // the bytes of the file they lie in (dng_raw_data_fit), hold a lossless
    // JPEG block that LibRaw would not decode whole (dng_blocks_decode) or a
    // lossy JPEG tile that does not hold together or is not its tile
    // (dng_lossy_tiles_hold), or when another RAW file's raw data declare
    // more samples than the file holds from where they begin (raw_data_fit);
    // kRawCorrectionNotApplied (raw_info.h) for a lossy DNG whose opcode
    // list asks for a correction we do not apply, LIBRAW_NOT_IMPLEMENTED
    // for one of other than three samples a pixel. Nothing is reserved for
    // the samples before these answers.
    int open_scanned(const char* path, RawExifScan* scan);

    // unpack, then a check that image data was really read (LibRaw 0.20
    // returns success for a DNG whose tiles are missing and leaves no data,
    // or zeros) and that its decoder reported no damage: no exception (its
    // data and I/O errors), none of LibRaw's own count of data errors, no
    // warning of libjpeg's about a lossy DNG's tiles, and no part of the
    // shown image left unwritten (LibRaw reserves its sites from the heap
    // without filling them; they are filled first, so a development shows
    // the same at every call). Returns LibRaw's code, or -3 when nothing
    // usable was read or the decoder reported damage.
    int unpack_checked();

    // LibRaw's dcraw_process of the installed version, step for step, with
    // highlight mode 100 (blend_clipped_highlights and the highlight ratio in
    // info word 19; info may be null). PPG, AHD and the colour conversion run on
    // the threads set by set_threads; their output does not depend on it.
    // Returns 0; -4 when not unpacked; minus a LibRaw exception's value; or
    // the working-image step's code.
    int dcraw_process(RawInfo* info);
    // The exception the last dcraw_process caught (LIBRAW_EXCEPTION_NONE
    // when it threw none).
    LibRaw_exceptions process_exception() const { return fProcessException; }

    // The mode-100 blend of clipped highlights on imgdata.image; returns the
    // number of pixels blended with a weight strictly between 0 and 1.
    int blend_clipped_highlights();

    // Lets LibRaw's undecoded data go once the working image is built: a
    // development does not read it again (16 MB of the 8-megapixel CR2).
    void release_raw_data();

    void set_threads(int n) { fThreads = n < 1 ? 1 : n; }
    int threads() const { return fThreads; }

    // Identification values LibRaw keeps out of imgdata.
    int fuji_width() const { return libraw_internal_data.internal_output_params.fuji_width; }
    int64_t thumbnail_offset() const { return libraw_internal_data.internal_data.toffset; }
    unsigned tiff_compress() const { return libraw_internal_data.unpacker_data.tiff_compress; }
    unsigned tiff_bps() const { return libraw_internal_data.unpacker_data.tiff_bps; }
    unsigned tiff_samples() const { return libraw_internal_data.unpacker_data.tiff_samples; }
    unsigned tiff_directory_count() const;
    void tiff_directory(unsigned i, int32_t* width, int32_t* height, int32_t* photometric) const;
    bool kodak_ycbcr_decoder();
    bool has_color_matrix() const;
    // Camera-from-XYZ rows for the white balance from a temperature: LibRaw's
    // cam_xyz, or for a DNG (where 0.20 leaves cam_xyz empty) ColorMatrix.
    void camera_xyz_rows(float rows[3][3]) const;
    // Multipliers (G/R, 1, G/B, 1) for a daylight temperature, as the
    // development's white balance computes them. Returns false (mul
    // untouched) when the camera matrix gives no positive green.
    bool temperature_multipliers(int kelvin, float mul[4]) const;

    // The additional passes (raw_passes.cpp).
    void kit_scale_colors(int user_temp, bool diagnostics);
    void ppg_interpolate_threaded(int n, bool diagnostics);
    void ppg_pass_rows(int pass, int first, int end);
    void ahd_interpolate_threaded(int n, bool diagnostics);
    void convert_to_rgb_threaded(int n);
    void convert_to_rgb_rows(int first, int end, const float out_cam[3][4], int (*histogram)[0x2000]);
    void convert_to_rgb_pixels();
    void ensure_histogram();
    int (*histogram())[0x2000] { return libraw_internal_data.output_data.histogram; }

protected:
    // LibRaw's conversion loop, split into row bands on fThreads threads with
    // per-band histograms summed afterwards.
    void convert_to_rgb_loop(float out_cam[3][4]) override;

private:
    int open_path_unchecked(const char* path);

    // For a DNG: whether the bytes of the file that the raw directory's
    // strips or tiles lie in (as the scan recorded them, each byte counted
    // once) can decode to the size it declares (tiff_data_bound.h).
    bool dng_raw_data_fit(const RawExifScan& scan, uint64_t fileSize) const;

    // The blocks of a DNG's raw data as LibRaw's DNG decoders read them: one
    // a tile, across then down, or one for a DNG in strips or of one tile
    // (its sides the raw size then), from the places the scan recorded for
    // the directory LibRaw reads. False when there are none, or fewer than
    // the blocks LibRaw reads.
    struct DngBlocks {
        const RawExifScan::Placement* place = nullptr;
        uint64_t width = 0, length = 0; // a block's sides
        uint64_t across = 0, count = 0; // blocks a row of them, and in all
        int dir = -1;                   // LibRaw's number of the directory
    };
    bool dng_blocks(const RawExifScan& scan, DngBlocks* out) const;

    // For a DNG whose raw data LibRaw decodes as lossy JPEG (compression
    // 34892): 1 when each tile or strip is a JPEG that holds together (its
    // size held to its data, at most kMaxJpegScans scans, its progression
    // kept; jpeg_markers.h), is the block it stands for (three components,
    // the sides of the part of the image it covers) and the blocks lie
    // apart, and the opcode list that maps its samples is one we apply;
    // then fLossy holds what lossy_dng_load_blocks reads. -3 when a block or
    // the opcode list is damaged, kRawCorrectionNotApplied for an opcode
    // list we do not apply, LIBRAW_NOT_IMPLEMENTED for an image of other
    // than three samples a pixel. Reads through LibRaw's stream.
    int dng_lossy_tiles_hold(const RawExifScan& scan, uint64_t fileSize);

    // The curves of OpcodeList2's MapPolynomials from LibRaw's meta_offset
    // (dng_lossy_tiles_hold's codes); `mapped` false when the list maps no
    // plane, or there is none.
    int dng_lossy_curves(bool* mapped);

    // LibRaw 0.20's lossy DNG decoder as it should be, put in its place for
    // unpack (unpack_checked): the same libjpeg calls and curve arithmetic,
    // over every strip or tile fLossy holds, each plane by its own curve,
    // written where the active area places it.
    void lossy_dng_load_blocks();

    struct LossyBlocks {
        bool ready = false;
        std::vector<uint64_t> offsets;  // one a block: tiles across then down, or strips down
        uint32_t width = 0, length = 0; // a block's sides
        uint32_t across = 0;            // blocks a row of them
        bool mapped = false;            // curve holds OpcodeList2's maps, else LibRaw's own curve is used
        uint16_t curve[3][256] = {};
    };
    LossyBlocks fLossy;

    // For a DNG whose raw data LibRaw decodes as lossless JPEG: whether every
    // block it reads (each tile, or the one block of a DNG in strips) has a
    // header LibRaw takes (lossless_jpeg_header.h), a frame of at least the
    // samples of its part of the image, and a bit of coded data for each
    // sample of the frame within its byte count. Reads the headers only.
    bool dng_blocks_decode(const RawExifScan& scan, uint64_t fileSize);

    // For any other RAW file: whether the bytes its decoder reads (from
    // where its raw data begin, or the whole file) can hold raw width x
    // height sites at the fewest bits the decoder spends on them
    // (raw_decoder_density).
    bool raw_data_fit(uint64_t fileSize);

    // Gives raw2image_ex a working image of its size, advised as huge pages,
    // before it is touched. LibRaw 0.20 reallocates and zeroes an image it
    // finds (one fault every 2 MB as the zeroing runs) where it would
    // otherwise calloc a fresh one that its copy faults in 4 kB by 4 kB:
    // 16,000 faults of 15-20 us each for the 8-megapixel CR2's 64 MB on
    // this kind of machine (ImagingLibs/Zuzuzeve/large_blocks.h). The bytes
    // are the same either way; when the size guessed here is not LibRaw's,
    // its realloc fits the block.
    void prepare_image_block();

    // The same for LibRaw's block of undecoded data (16 MB for the CR2),
    // which unpack allocates itself and its decoder then writes: advised as
    // huge pages when unpack first seeks or reads the file after allocating
    // it, before its decoder writes (WindowedFileStream::set_before_access),
    // and, where LibRaw took it from the heap unfilled (colour filter and
    // one-colour sites), filled with a sequence no decoder writes. False
    // until the block exists.
    static bool prepare_raw_block(void* self);

    // Whether the decoder wrote every part of the filled block that the photo
    // shows (no run of eight sites still holding the fill). A block the
    // fill never reached counts as unwritten.
    bool raw_sites_written() const;

    int fThreads = 1;
    bool fRawBlockFilled = false;
    LibRaw_exceptions fProcessException = LIBRAW_EXCEPTION_NONE;
};

// What a LibRaw decoder (by the name its get_decoder_info gives) spends on
// the raw sites of an honest file: at least `bits` (0: the raw directory's
// bits per sample) for every `sites` sites, in the bytes from where LibRaw
// starts reading to the end of the file, or anywhere in the file. A file
// whose bytes cannot hold the sites it declares is refused before they are
// reserved (ZQLibRaw::open_scanned).
struct RawDecoderDensity {
    const char* name;
    unsigned bits;
    unsigned sites;
    bool anywhere;
};
// The entry of every decoder LibRaw 0.20 can choose; null for a name it
// does not give.
const RawDecoderDensity* raw_decoder_density(const char* decoderName);

// LibRaw's own options for a development of these options (raw_develop.h):
// half size, interpolation, highlight mode (100 is ZQLibRaw's own), output
// colour space, the camera's white balance.
void set_development_params(const RawConversionOptions& options, libraw_output_params_t* params);

// Identification once per photo. A description identifies the file
// (identify_raw_file) and keeps the identified object here; the development
// that follows takes it and unpacks from it instead of opening and
// identifying the file again. At most kKeptIdentifications objects wait (the
// photos of one bracket), the oldest let go first; each is about 0.8 MB and
// one open file. An object is taken at most once and only while the file is
// the one it identified: same device, inode, size and modification and
// change times as when the identification began and ended. Thread-safe.
inline constexpr int kKeptIdentifications = 5;

// What tells one state of a file from another.
struct RawFileIdentity {
    uint64_t device = 0, inode = 0;
    int64_t size = 0, mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool operator==(const RawFileIdentity&) const = default;
};
// The identity of the file at path (stat, following links); false when it
// cannot be had.
bool raw_file_identity(const char* path, RawFileIdentity* out);

// Keeps raw, identified from path; `before` is the file's identity taken
// before it was opened. Nothing is kept when the file changed meanwhile. A
// newer object for the same path replaces the older one.
void keep_identified(const char* path, const RawFileIdentity& before, std::unique_ptr<ZQLibRaw> raw);

// The object kept for path, or null (none kept, or the file changed).
std::unique_ptr<ZQLibRaw> take_identified(const char* path);

// What a refusal of open_scanned's says in the log: its own reasons in
// words, LibRaw's codes as LibRaw words them.
const char* raw_opening_refusal(int code);

// release_identified and raw_file_openings: raw_info.h.

} // namespace tv
