// The program's window, built as a module of its own (see app/window.h): a
// GTK window filled by a WebKitGTK web view showing the page. Without a
// display, or when the web view can't run, it tells the program to open the
// page in the default browser instead.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <memory>
#include <string>

#include "app/window.h"
#include "core/platform/glib_owners.h"

namespace folvane {

namespace {

using platform::GCharPtr;
using platform::GObjectPtr;

const char* const windowTitle = "Folvane \u2014 PDF Converter";
constexpr int windowWidth = 1180;
constexpr int windowHeight = 780;
constexpr int minimumWidth = 940;
constexpr int minimumHeight = 640;
constexpr int iconSize = 128;

struct Window {
  const WindowHost* host = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  bool pageLoaded = false;
};

void onIconSize(GdkPixbufLoader* loader, int, int, gpointer) {
  gdk_pixbuf_loader_set_size(loader, iconSize, iconSize);
}

// The logo drawn from the page's own SVG; null when it can't be drawn.
GObjectPtr<GdkPixbuf> logo(const WindowHost& host) {
  if (host.logo == nullptr) return nullptr;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(onIconSize), nullptr);
  bool drawn = gdk_pixbuf_loader_write(loader.get(), static_cast<const guchar*>(host.logo),
                                       host.logoSize, nullptr) &&
               gdk_pixbuf_loader_close(loader.get(), nullptr);
  GdkPixbuf* image = drawn ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (image == nullptr) return nullptr;
  return GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(image)));
}

// The web view keeps its profile and caches in the user's XDG folders.
GObjectPtr<WebKitWebsiteDataManager> dataManager() {
  std::string data = std::string(g_get_user_data_dir()) + "/Folvane/WebView";
  std::string cache = std::string(g_get_user_cache_dir()) + "/Folvane/WebView";
  g_mkdir_with_parents(data.c_str(), 0755);
  g_mkdir_with_parents(cache.c_str(), 0755);
  return GObjectPtr<WebKitWebsiteDataManager>(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
}

gboolean onClose(GtkWidget*, GdkEvent*, gpointer) {
  gtk_main_quit();
  return TRUE;
}

void onActive(GtkWindow* window, GParamSpec*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (gtk_window_is_active(window)) gtk_widget_grab_focus(self->view);
}

gboolean noContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
  return TRUE;
}

void onLoad(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Window*>(data)->pageLoaded = true;
}

// A web process that dies before the page ever loaded means the web view
// can't run here: the browser takes over. Later crashes reload the page.
void onWebProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (self->pageLoaded) {
    webkit_web_view_reload(view);
    return;
  }
  self->host->setFolderDialog({});
  gtk_widget_hide(self->window);
  self->host->openInBrowser(self->host->url);
}

// One folder dialog, handed from a request's thread to the main loop and
// answered back through `answer`.
struct DialogRequest {
  const char* title = nullptr;
  GtkWindow* parent = nullptr;
  std::promise<std::string> answer;
  GObjectPtr<GtkFileChooserNative> dialog;
};

void onDialogResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogRequest> request(static_cast<DialogRequest*>(data));
  std::string folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (name) folder = name.get();
  }
  request->answer.set_value(folder);
}

gboolean showDialog(gpointer data) {
  auto* request = static_cast<DialogRequest*>(data);
  request->dialog.reset(gtk_file_chooser_native_new(request->title, request->parent,
                                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "_Select", "_Cancel"));
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(request->dialog.get()), TRUE);
  // Not modal: several requests may each have a dialog open.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(request->dialog.get()), FALSE);
  g_signal_connect(request->dialog.get(), "response", G_CALLBACK(onDialogResponse), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(request->dialog.get()));
  return G_SOURCE_REMOVE;
}

// Runs on a request's thread: GTK is touched only by the main loop.
std::string chooseFolderInWindow(const char* title, GtkWindow* parent) {
  auto request = std::make_unique<DialogRequest>();
  request->title = title;
  request->parent = parent;
  std::future<std::string> answer = request->answer.get_future();
  g_main_context_invoke(nullptr, showDialog, request.release());
  return answer.get();
}

int showWindow(const WindowHost& host) {
  g_set_prgname("folvane");
  gdk_set_program_class("Folvane");
  if (!gtk_init_check(nullptr, nullptr)) return windowUnavailable;

  GObjectPtr<WebKitWebsiteDataManager> data = dataManager();
  GObjectPtr<WebKitWebContext> context(
      webkit_web_context_new_with_website_data_manager(data.get()));
  if (!context) return windowUnavailable;
  GtkWidget* view = webkit_web_view_new_with_context(context.get());
  if (view == nullptr) return windowUnavailable;
  // Lives as long as the process.
  auto* self = new Window{&host};
  self->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(self->view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(self->view, "context-menu", G_CALLBACK(noContextMenu), nullptr);
  g_signal_connect(self->view, "load-changed", G_CALLBACK(onLoad), self);
  g_signal_connect(self->view, "web-process-terminated", G_CALLBACK(onWebProcessGone), self);

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(self->window);
  gtk_window_set_title(window, windowTitle);
  gtk_window_set_default_size(window, windowWidth, windowHeight);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  GdkGeometry minimum{};
  minimum.min_width = minimumWidth;
  minimum.min_height = minimumHeight;
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  if (GObjectPtr<GdkPixbuf> icon = logo(host)) {
    gtk_window_set_icon(window, icon.get());
    gtk_window_set_default_icon(icon.get());
  }
  gtk_container_add(GTK_CONTAINER(self->window), self->view);
  g_signal_connect(self->window, "delete-event", G_CALLBACK(onClose), nullptr);
  g_signal_connect(self->window, "notify::is-active", G_CALLBACK(onActive), self);

  host.setFolderDialog(
      [title = host.folderDialogTitle, window] { return chooseFolderInWindow(title, window); });
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(self->view), host.url);
  gtk_widget_show_all(self->window);
  gtk_widget_grab_focus(self->view);
  gtk_main();
  return windowClosed;
}

}  // namespace

}  // namespace folvane

extern "C" __attribute__((visibility("default"))) int folvaneShowWindow(
    const folvane::WindowHost* host) {
  return folvane::showWindow(*host);
}
