// Data of our own kept with a GObject (a view, a page, a frame): made on first use, destroyed with
// the object. Header-only: the web-process extension shares it.
#pragma once

#include <glib-object.h>

namespace kurlo::shell {

template <class T>
T& object_data(gpointer object, const char* key) {
  auto* data = static_cast<T*>(g_object_get_data(G_OBJECT(object), key));
  if (!data) {
    data = new T;
    g_object_set_data_full(G_OBJECT(object), key, data, [](gpointer p) { delete static_cast<T*>(p); });
  }
  return *data;
}

}  // namespace kurlo::shell
