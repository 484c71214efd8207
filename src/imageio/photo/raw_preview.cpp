/*
 * Copies a RAW file's embedded preview out of LibRaw into the caller's own buffer, still encoded
 * when it is a JPEG.
 */
#include "imageio/photo/raw_preview.h"

#include <exception>

#include <libraw/libraw.h>

namespace tv {

bool read_largest_raw_preview(const std::string& path, RawPreviewImage* out)
{
    libraw_data_t* raw = libraw_init(0);
    if (!raw)
        return false;
    bool ok = false;
    // LibRaw 0.20 unpacks the largest of the previews it finds.
    if (libraw_open_file(raw, path.c_str()) == LIBRAW_SUCCESS && libraw_unpack_thumb(raw) == LIBRAW_SUCCESS) {
        int code = 0;
        libraw_processed_image_t* img = libraw_dcraw_make_mem_thumb(raw, &code);
        if (img) {
            out->jpeg = img->type == LIBRAW_IMAGE_JPEG;
            out->width = img->width;
            out->height = img->height;
            out->bits = img->bits;
            out->colors = img->colors;
            // The copy may run out of memory; catching that here lets the image and the handle
            // still be released below.
            try {
                out->data.assign(img->data, img->data + img->data_size);
                // Any other image type returns false with the fields of out already overwritten,
                // so only the result tells whether they can be used.
                ok = img->type == LIBRAW_IMAGE_JPEG || img->type == LIBRAW_IMAGE_BITMAP;
            } catch (const std::exception&) {
                ok = false;
            }
            libraw_dcraw_clear_mem(img);
        }
    }
    libraw_close(raw);
    return ok;
}

} // namespace tv
