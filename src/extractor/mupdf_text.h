/* Plain-C access to MuPDF's structured text. Every fz_try/fz_catch stays inside these functions, so no
   longjmp ever crosses a C++ frame; callers get return codes and copied error descriptions. */
#ifndef VELNOR_MUPDF_TEXT_H
#define VELNOR_MUPDF_TEXT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vl_mupdf vl_mupdf;

/* The step a page-text call failed at. */
enum vl_mupdf_step {
    VL_MUPDF_OK = 0,
    VL_MUPDF_LOAD_PAGE = 1,
    VL_MUPDF_TEXT_PAGE = 2,
    VL_MUPDF_PRINT = 3
};

/* Opens a PDF with its own quiet context. Returns NULL and writes the description into err on failure. */
vl_mupdf* vl_mupdf_open(const char* path, char* err, size_t errlen);
/* Page count into *count; returns 0 on failure with the description in err. */
int vl_mupdf_count_pages(vl_mupdf* m, int* count, char* err, size_t errlen);
/* Plain text of a page, whitespace preserved, into *text (malloc'ed, *len bytes, NUL-terminated; release
   with free). Returns VL_MUPDF_OK or the failed step with the description in err. */
int vl_mupdf_page_text(vl_mupdf* m, int index, char** text, size_t* len, char* err, size_t errlen);
void vl_mupdf_close(vl_mupdf* m);

#ifdef __cplusplus
}
#endif

#endif
