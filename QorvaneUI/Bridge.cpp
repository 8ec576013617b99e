#include <QIcon>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QorvaneUI/Glyph/CatGlyph.h"
#include "QorvaneUI/Login/LoginStartup.h"
#include "QorvaneUI/QorvaneUI.h"
#include "QorvaneUI/Runtime/AppRuntime.h"
#include "QorvaneUI/Shell/CoreShell.h"
#include "desktop/Opener.h"

namespace {

char* copyText(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace

extern "C" void qor_free(char* text) {
  std::free(text);
}

extern "C" int32_t qor_runtime_prepare(char** error_out) {
  auto prepared = qorvane::ui::AppRuntime::prepare(qorvane::ui::coreHome());
  if (!prepared) {
    if (error_out != nullptr) *error_out = copyText(prepared.error().message);
    return -1;
  }
  return *prepared ? 1 : 0;
}

extern "C" char* qor_login_state(void) {
  return copyText(qorvane::ui::rawValue(qorvane::ui::LoginStartupController().state()));
}

extern "C" char* qor_login_set(bool enable, char** error_out) {
  auto reached = qorvane::ui::LoginStartupController().setEnabled(enable);
  if (!reached) {
    if (error_out != nullptr) *error_out = copyText(reached.error().message);
    return nullptr;
  }
  return copyText(qorvane::ui::rawValue(*reached));
}

extern "C" void qor_login_open_settings(void) {
  qorvane::desktop::XdgOpener opener;
  qorvane::ui::openLoginItemsSettings(opener);
}

extern "C" qor_image* qor_cat_glyph(double size, bool on) {
  return reinterpret_cast<qor_image*>(new QIcon(qorvane::ui::makeCatGlyph(size, on)));
}

extern "C" void qor_image_release(qor_image* image) {
  delete reinterpret_cast<QIcon*>(image);
}
