#include "imageio/raw/raw_preview.h"

#include <exception>
#include <memory>
#include <new>

#include "imageio/raw/decoder/zq_libraw.h"

namespace tv {

bool read_largest_raw_preview(const std::string& path, RawPreviewImage* out)
{
    // LibRaw's default options (data errors are printed), read through the
    // windowed stream as every other RAW read.
    std::unique_ptr<ZQLibRaw> raw(new (std::nothrow) ZQLibRaw(0));
    return raw && raw->open_path(path.c_str()) == LIBRAW_SUCCESS && read_largest_raw_preview(raw.get(), out);
}

bool read_largest_raw_preview(ZQLibRaw* raw, RawPreviewImage* out)
{
    // LibRaw 0.20 unpacks the largest of the previews it finds.
    if (!raw || !out || raw->unpack_thumb() != LIBRAW_SUCCESS)
        return false;
    bool ok = false;
    int code = 0;
    libraw_processed_image_t* img = raw->dcraw_make_mem_thumb(&code);
    if (img) {
        out->jpeg = img->type == LIBRAW_IMAGE_JPEG;
        out->width = img->width;
        out->height = img->height;
        out->bits = img->bits;
        out->colors = img->colors;
        try {
            out->data.assign(img->data, img->data + img->data_size);
            ok = img->type == LIBRAW_IMAGE_JPEG || img->type == LIBRAW_IMAGE_BITMAP;
        } catch (const std::exception&) {
            ok = false;
        }
        LibRaw::dcraw_clear_mem(img);
    }
    return ok;
}

} // namespace tv
