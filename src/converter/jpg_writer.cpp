#include "converter/jpg_writer.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "converter/output_file.h"

namespace zovik {
namespace {

// libjpeg's default error handler calls exit(); this one jumps back with the message instead.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}  // warnings and traces are not printed

// Plain C-style body: nothing with a destructor lives across setjmp/longjmp.
bool encode(const RgbImage& image, int quality, unsigned char** out, unsigned long* out_size,
            char* message) {
    jpeg_compress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_error;
    err.mgr.output_message = on_message;
    err.message[0] = '\0';
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::snprintf(message, JMSG_LENGTH_MAX, "%s", err.message);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, out_size);
    cinfo.image_width = static_cast<JDIMENSION>(image.width);
    cinfo.image_height = static_cast<JDIMENSION>(image.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.optimize_coding = TRUE;
    for (int c = 0; c < cinfo.num_components; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = image.width * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = image.pixels.get() + cinfo.next_scanline * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

}  // namespace

void JpegBytes::Free::operator()(unsigned char* p) const { std::free(p); }

JpegBytes encode_jpg(const RgbImage& image, int quality) {
    // libjpeg itself rejects sizes it cannot hold (empty, over 65500 pixels); only sizes that do
    // not even fit its dimension type are caught here.
    if (image.width > UINT32_MAX || image.height > UINT32_MAX)
        throw std::runtime_error("JPEG encoding failed: the image is too large");
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    char message[JMSG_LENGTH_MAX];
    const bool ok = encode(image, quality, &buffer, &size, message);
    JpegBytes out;
    out.data.reset(buffer);
    out.size = size;
    if (!ok) throw std::runtime_error(std::string("JPEG encoding failed: ") + message);
    return out;
}

void _save_jpg(const RgbImage& image, const std::filesystem::path& path, int quality) {
    const JpegBytes jpeg = encode_jpg(image, quality);
    OutputFile file(path);
    file.write(jpeg.view());
    file.commit();
}

}  // namespace zovik
