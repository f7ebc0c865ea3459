/*
 * Opens PDFs with MuPDF and reads the plain text of a page through a C interface. A handle created
 * by vl_mupdf_open pairs a context with its document; page-count and page-text calls use it, and
 * vl_mupdf_close frees it. Each call catches MuPDF's exceptions itself and returns a status,
 * copying the exception message into the caller's buffer. MuPDF's own error and warning output is
 * swallowed by no-op callbacks.
 */
#include "extractor/mupdf_text.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <stdlib.h>
#include <string.h>

struct vl_mupdf {
    fz_context* ctx;
    fz_document* doc;
};

static void quiet(void* user, const char* message) {
    (void)user;
    (void)message;
}

/* Copies at most errlen-1 bytes and always terminates the buffer. A null or zero-length buffer is
   left alone, and null text becomes "unknown error". */
static void copy_text(char* err, size_t errlen, const char* text) {
    if (err == NULL || errlen == 0) return;
    if (text == NULL) text = "unknown error";
    strncpy(err, text, errlen - 1);
    err[errlen - 1] = '\0';
}

vl_mupdf* vl_mupdf_open(const char* path, char* err, size_t errlen) {
    fz_context* ctx = fz_new_context(NULL, NULL, FZ_STORE_DEFAULT);
    if (ctx == NULL) {
        copy_text(err, errlen, "cannot create context");
        return NULL;
    }
    fz_set_error_callback(ctx, quiet, NULL);
    fz_set_warning_callback(ctx, quiet, NULL);

    pdf_document* doc = NULL;
    /* fz_var keeps a variable assigned inside fz_try readable after the jump to fz_catch. */
    fz_var(doc);
    fz_try(ctx) { doc = pdf_open_document(ctx, path); }
    fz_catch(ctx) {
        copy_text(err, errlen, fz_caught_message(ctx));
        fz_drop_context(ctx);
        return NULL;
    }
    vl_mupdf* m = (vl_mupdf*)malloc(sizeof *m);
    if (m == NULL) {
        /* No handle will own the document or the context, so both are dropped here, the document
           first. */
        fz_drop_document(ctx, &doc->super);
        fz_drop_context(ctx);
        copy_text(err, errlen, "out of memory");
        return NULL;
    }
    m->ctx = ctx;
    m->doc = &doc->super;
    return m;
}

int vl_mupdf_count_pages(vl_mupdf* m, int* count, char* err, size_t errlen) {
    int n = 0;
    fz_var(n);
    fz_try(m->ctx) { n = fz_count_pages(m->ctx, m->doc); }
    fz_catch(m->ctx) {
        copy_text(err, errlen, fz_caught_message(m->ctx));
        return 0;
    }
    *count = n;
    return 1;
}

int vl_mupdf_page_text(vl_mupdf* m, int index, char** text, size_t* len, char* err, size_t errlen) {
    fz_context* ctx = m->ctx;
    fz_page* page = NULL;
    fz_stext_page* stext = NULL;
    fz_buffer* buf = NULL;
    fz_output* out = NULL;
    char* result = NULL;
    size_t size = 0;
    /* step holds the last stage entered, so fz_catch returns the stage that threw: 1 while loading
       the page, 2 while building structured text, 3 while printing or copying. */
    int step = VL_MUPDF_LOAD_PAGE;
    fz_var(page);
    fz_var(stext);
    fz_var(buf);
    fz_var(out);
    fz_var(result);
    fz_var(size);
    fz_var(step);

    fz_try(ctx) {
        page = fz_load_page(ctx, m->doc, index);
        step = VL_MUPDF_TEXT_PAGE;
        fz_stext_options opts;
        memset(&opts, 0, sizeof opts);
        opts.flags = FZ_STEXT_PRESERVE_WHITESPACE;
        stext = fz_new_stext_page_from_page(ctx, page, &opts);
        step = VL_MUPDF_PRINT;
        buf = fz_new_buffer(ctx, 4096);
        out = fz_new_output_with_buffer(ctx, buf);
        fz_print_stext_page_as_text(ctx, out, stext);
        fz_close_output(ctx, out);
        unsigned char* data = NULL;
        size = fz_buffer_storage(ctx, buf, &data);
        /* One extra byte keeps the text NUL-terminated even when it is empty; memcpy runs only for
           non-empty text. */
        result = (char*)malloc(size + 1);
        /* A failed malloc is thrown so that the same catch reports it with step 3 and the always
           block still releases the intermediates. */
        if (result == NULL) fz_throw(ctx, FZ_ERROR_GENERIC, "out of memory");
        if (size > 0) memcpy(result, data, size);
        result[size] = '\0';
    }
    /* Runs on success and on failure alike, releasing objects in reverse order of creation;
       objects not yet created are still NULL. */
    fz_always(ctx) {
        fz_drop_output(ctx, out);
        fz_drop_buffer(ctx, buf);
        fz_drop_stext_page(ctx, stext);
        fz_drop_page(ctx, page);
    }
    fz_catch(ctx) {
        free(result);
        copy_text(err, errlen, fz_caught_message(ctx));
        return step;
    }
    *text = result;
    *len = size;
    return VL_MUPDF_OK;
}

/* A NULL handle is accepted. The document is dropped before the context it was created in. */
void vl_mupdf_close(vl_mupdf* m) {
    if (m == NULL) return;
    fz_drop_document(m->ctx, m->doc);
    fz_drop_context(m->ctx);
    free(m);
}
