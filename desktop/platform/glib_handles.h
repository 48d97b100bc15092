/*
 * Deleters that let std::unique_ptr own GLib values, each released by the call that matches its
 * kind. A handle takes over the reference it is given and adds none, so a borrowed object needs a
 * g_object_ref first.
 */
#pragma once

#include <memory>

#include <glib-object.h>

namespace drive {

// Owning handles for GLib values: each releases its reference or memory once.

struct GObjectUnref {
    void operator()(gpointer object) const
    {
        if (object != nullptr)
            g_object_unref(object);
    }
};

template<typename T>
using GObjectHandle = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const
    {
        if (error != nullptr)
            g_error_free(error);
    }
};

using GErrorHandle = std::unique_ptr<GError, GErrorFree>;

// Needs no null check, as g_free ignores null.
struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};

using GCharHandle = std::unique_ptr<gchar, GFree>;

struct GHashTableUnref {
    void operator()(GHashTable* table) const
    {
        if (table != nullptr)
            g_hash_table_unref(table);
    }
};

using GHashTableHandle = std::unique_ptr<GHashTable, GHashTableUnref>;

// A list whose elements are GObject references.
struct GObjectListFree {
    // Drops one reference per element, then the list's nodes; a null list is GLib's empty list.
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using GObjectListHandle = std::unique_ptr<GList, GObjectListFree>;

}
