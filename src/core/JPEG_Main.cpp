// JPEG reading through libjpeg from memory. Library errors return here by a
// long jump (never ending the process), and a truncated file ends in a
// supplied end-of-image marker, so bad data fails or decodes what is there.
#include <cstddef>
#include <cstdio>
#include <csetjmp>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "core/Console.h"
#include "core/MemoryManager.h"
#include "core/ImageDecode.h"

namespace {

struct ErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

struct MemorySource {
    jpeg_source_mgr pub;
    const JOCTET* data;
    size_t size;
};

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

void InitSource(j_decompress_ptr) {}

// The whole file is already in the buffer: running out means the file was
// truncated. Hand the library an end-of-image marker so it stops.
boolean FillInputBuffer(j_decompress_ptr cinfo) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    cinfo->src->next_input_byte = kEndOfImage;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

void SkipInputData(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = cinfo->src;
    if (size_t(count) > src->bytes_in_buffer) {
        FillInputBuffer(cinfo);
        return;
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= size_t(count);
}

void TermSource(j_decompress_ptr) {}

void ErrorExit(j_common_ptr cinfo) {
    ErrorManager* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->output_message)(cinfo);
    longjmp(err->jump, 1);
}

void OutputMessage(j_common_ptr cinfo) {
    char buffer[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, buffer);
    g_pConsole->Output("JPEG: %s\n", buffer);
}

void SetSource(jpeg_decompress_struct* cinfo, MemorySource* src, const void* bytes, uint32_t count) {
    std::memset(src, 0, sizeof *src);
    src->data = static_cast<const JOCTET*>(bytes);
    src->size = count;
    src->pub.init_source = InitSource;
    src->pub.fill_input_buffer = FillInputBuffer;
    src->pub.skip_input_data = SkipInputData;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = TermSource;
    src->pub.next_input_byte = src->data;
    src->pub.bytes_in_buffer = count;
    cinfo->src = &src->pub;
}

// Everything the long jump may skip lives in this record, not on the frame of
// the function that called setjmp.
struct Decode {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    MemorySource src;
    uint8_t* row = nullptr;
    uint8_t* pixels = nullptr;
    bool created = false;
};

void Cleanup(Decode* d, bool keepPixels) {
    if (d->created) jpeg_destroy_decompress(&d->cinfo);
    d->created = false;
    if (d->row) KN_FREE(d->row);
    d->row = nullptr;
    if (!keepPixels && d->pixels) {
        KN_FREE(d->pixels);
        d->pixels = nullptr;
    }
}

// Reads the header (skipping tables-only datastreams). False on suspension.
bool ReadHeader(Decode* d) {
    int rc;
    do {
        rc = jpeg_read_header(&d->cinfo, FALSE);
    } while (rc == JPEG_HEADER_TABLES_ONLY);
    return rc == JPEG_HEADER_OK;
}

void Begin(Decode* d) {
    d->cinfo.err = jpeg_std_error(&d->err.pub);
    d->err.pub.error_exit = ErrorExit;
    d->err.pub.output_message = OutputMessage;
}

}  // namespace

bool JPEG_ReadSize(const void* bytes, uint32_t count, int* width, int* height) {
    if (width) *width = -1;
    if (height) *height = -1;
    if (!bytes || count < 3) return false;
    Decode* d = new Decode;
    Begin(d);
    if (setjmp(d->err.jump)) {
        Cleanup(d, false);
        delete d;
        return false;
    }
    jpeg_create_decompress(&d->cinfo);
    d->created = true;
    SetSource(&d->cinfo, &d->src, bytes, count);
    bool ok = ReadHeader(d);
    if (ok) {
        jpeg_calc_output_dimensions(&d->cinfo);
        if (width) *width = int(d->cinfo.output_width);
        if (height) *height = int(d->cinfo.output_height);
    }
    Cleanup(d, false);
    delete d;
    return ok;
}

uint8_t* ReadJPEG(const void* bytes, uint32_t count, int* width, int* height, bool) {
    if (width) *width = -1;
    if (height) *height = -1;
    if (!bytes || count < 3) return nullptr;
    Decode* d = new Decode;
    Begin(d);
    if (setjmp(d->err.jump)) {
        Cleanup(d, false);
        delete d;
        return nullptr;
    }
    jpeg_create_decompress(&d->cinfo);
    d->created = true;
    SetSource(&d->cinfo, &d->src, bytes, count);
    if (!ReadHeader(d)) {
        Cleanup(d, false);
        delete d;
        return nullptr;
    }
    jpeg_calc_output_dimensions(&d->cinfo);
    if (!Image_SizeAllowed(d->cinfo.output_width, d->cinfo.output_height)) {
        Cleanup(d, false);
        delete d;
        return nullptr;
    }
    // Progressive and multi-scan files keep whole-image buffers; a header
    // naming a huge image must not take all memory (the library then fails
    // through the error handler, as there is no backing store).
    d->cinfo.mem->max_memory_to_use = 512L * 1024 * 1024;
    jpeg_start_decompress(&d->cinfo);
    const int w = int(d->cinfo.output_width), h = int(d->cinfo.output_height);
    const int comps = d->cinfo.output_components;
    d->row = static_cast<uint8_t*>(KN_ALLOC(size_t(w) * size_t(comps > 0 ? comps : 1)));
    d->pixels = static_cast<uint8_t*>(KN_CALLOC(size_t(w) * size_t(h) * 4));
    if (!d->row || !d->pixels) {
        Cleanup(d, false);
        delete d;
        return nullptr;
    }
    while (d->cinfo.output_scanline < d->cinfo.output_height) {
        const int y = int(d->cinfo.output_scanline);
        JSAMPROW rowp = d->row;
        if (jpeg_read_scanlines(&d->cinfo, &rowp, 1) != 1) break;
        uint8_t* out = d->pixels + size_t(y) * size_t(w) * 4;
        const uint8_t* in = d->row;
        if (comps == 1) {
            for (int x = 0; x < w; ++x) {
                out[x * 4 + 0] = out[x * 4 + 1] = out[x * 4 + 2] = in[x];
                out[x * 4 + 3] = 255;
            }
        } else if (comps == 3) {
            for (int x = 0; x < w; ++x) {
                out[x * 4 + 0] = in[x * 3 + 0];
                out[x * 4 + 1] = in[x * 3 + 1];
                out[x * 4 + 2] = in[x * 3 + 2];
                out[x * 4 + 3] = 255;
            }
        } else if (comps == 4) {
            std::memcpy(out, in, size_t(w) * 4);
        }
    }
    jpeg_finish_decompress(&d->cinfo);
    uint8_t* pixels = d->pixels;
    Cleanup(d, true);
    delete d;
    if (width) *width = w;
    if (height) *height = h;
    return pixels;
}

void JPEG_Free(void* pixels) {
    if (pixels) KN_FREE(pixels);
}
