/*
 * Decodes JPEG photos into a growing RGB buffer and resolves the folders that tests read from. The
 * outer decode function owns the file handle and the buffer's rollback, while the inner one owns
 * the libjpeg state and turns its fatal errors into a false return. Folder paths come from
 * build-time macros, and the optional lookups check the disk on each call.
 */
#include "kit/testdata.h"

#include <cstdio> // before jpeglib.h, which uses FILE
#include <jpeglib.h>

#include <csetjmp>

namespace tvkit {

namespace {

struct JpegError {
    // Must stay the first member: libjpeg holds a pointer to it, which the error handler casts
    // back to the whole struct to reach the jump buffer.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg requires that this handler never return; its default one would exit the test process.
void jpeg_error_exit(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Only trivially destructible locals live between setjmp and the decode;
// `out` is resized before the jump target can be reached again.
bool decode_into(std::FILE* f, int denominator, std::vector<uint8_t>& out, size_t start, int& width, int& height)
{
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_error_exit;
    if (setjmp(err.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    // Set after the header read, which fills in defaults, and before the start call, which
    // computes the output size: 4000 pixels at 1/8 give 500.
    cinfo.scale_num = 1;
    cinfo.scale_denom = static_cast<unsigned>(denominator);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    width = static_cast<int>(cinfo.output_width);
    height = static_cast<int>(cinfo.output_height);
    out.resize(start + static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.data() + start + static_cast<size_t>(cinfo.output_scanline) * static_cast<size_t>(width) * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

} // namespace

bool decode_jpeg_scaled(const std::filesystem::path& path, int denominator, std::vector<uint8_t>& out, int& width,
                        int& height)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    const size_t start = out.size();
    int w = 0, h = 0;
    const bool ok = decode_into(f, denominator, out, start, w, h);
    std::fclose(f);
    if (!ok) {
        // Drops any rows of a partly decoded image; the caller's width and height are still
        // untouched.
        out.resize(start);
        return false;
    }
    width = w;
    height = h;
    return true;
}

std::string tv_testdata_dir() { return TV_TESTDATA_DIR; }

std::filesystem::path resources_dir() { return std::filesystem::path(TV_SOURCE_ROOT) / "resources"; }

std::filesystem::path fixtures_dir() { return std::filesystem::path(TV_SOURCE_ROOT) / "tests" / "fixtures"; }

std::optional<std::filesystem::path> testdata_dir()
{
    // With an error code, a failed check counts as absent instead of throwing.
    std::error_code ec;
    std::filesystem::path dir(tv_testdata_dir());
    if (std::filesystem::is_directory(dir, ec))
        return dir;
    return std::nullopt;
}

std::optional<std::filesystem::path> testdata_file(const std::string& relative)
{
    auto dir = testdata_dir();
    if (!dir)
        return std::nullopt;
    std::error_code ec;
    auto p = *dir / relative;
    if (std::filesystem::exists(p, ec))
        return p;
    return std::nullopt;
}

} // namespace tvkit
