/* The UI module's C interface: the only way the main program reaches the
 * UI module. Every string a qor_ function returns is a new malloc'ed UTF-8
 * C string that the caller releases with qor_free. Plain C, so that it
 * compiles as C as well as C++. */
#ifndef QORVANE_UI_H
#define QORVANE_UI_H

#ifdef __cplusplus
extern "C" {
#endif

/* Releases a string returned by the module; a null pointer does nothing. */
void qor_free(char* text);

#ifdef __cplusplus
}
#endif

#endif /* QORVANE_UI_H */
