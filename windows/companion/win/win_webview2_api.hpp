/*
 * Declares the binary interface through which the Windows body drives WebView2. Control runs down
 * a chain: the loader's function delivers an environment, the environment a controller tied to a
 * parent window, and the controller the view itself. The first two steps, like scripts and
 * snapshots, finish later through a handler object that the caller passes in. Events work the same
 * way, with a token kept for taking the handler off again. Nothing here has a body, so order,
 * parameter sizes and calling convention are all that must be right, and a mistake shows only as a
 * wrong call at run time.
 */
#pragma once
// The few WebView2 COM interfaces the Windows body calls, declared here from their public
// description (no SDK is used). Each interface lists every method of its vtable in order,
// also those we never call, since a slot's position is what COM goes by. Only the Windows
// build includes this file.
#include <objidl.h>
#include <windows.h>

// COM objects are released, never deleted through these types.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace nim::wv2 {

// Filled in by an add_ method and passed by value to the matching remove_ method; it must stay a
// single 64-bit value.
struct EventToken {
    __int64 value;
};

// Named ahead because the handler types below use pointers to these interfaces before they are
// defined.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NavigationCompletedEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;

// Handlers: one Invoke each; we implement these.
template <class A, class B>
struct Handler : IUnknown {
    // For a completed operation a is its HRESULT and b the result; for an event a is the sender
    // and b the details. By COM's rules the pointers are only lent for the call, so a handler that
    // keeps one must AddRef it.
    virtual HRESULT STDMETHODCALLTYPE Invoke(A a, B b) = 0;
};
using EnvironmentCompleted = Handler<HRESULT, ICoreWebView2Environment*>;
using ControllerCompleted = Handler<HRESULT, ICoreWebView2Controller*>;
using ScriptCompleted = Handler<HRESULT, LPCWSTR>;
using AddScriptCompleted = Handler<HRESULT, LPCWSTR>;
// Separate from Handler because a snapshot reports a single value, and an extra parameter would
// not match what the runtime passes.
struct PreviewHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error) = 0;
};
using WebMessageReceived = Handler<ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using NavigationStarting = Handler<ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NavigationCompleted = Handler<ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>;
using NewWindowRequested = Handler<ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;

// The three IUnknown methods take slots 0 to 2, so the first method here is slot 3 and
// get_BrowserVersionString slot 5. Removing an unused line would shift every call after it.
struct ICoreWebView2Environment : IUnknown {
    // The returned HRESULT only tells whether the work began; the controller or its error comes to
    // the handler later, on the thread that made the call, which therefore has to keep pumping
    // messages.
    virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(HWND parent, ControllerCompleted* handler) = 0;
    // Interfaces not declared here stand as IUnknown pointers. All interface pointers have the
    // same size, so the slot keeps its shape.
    virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream*, int, LPCWSTR, LPCWSTR, IUnknown**) = 0;
    // The string is allocated for the caller, who frees it with CoTaskMemFree; the same goes for
    // the other LPWSTR results below.
    virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventToken) = 0;
};

// Places the view in its parent window. Its 23 methods fill slots 3 to 25, and the derived
// interface below continues from there, so this list has to be complete.
struct ICoreWebView2Controller : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;
    // BOOL is a four-byte int, not a C++ bool; a bool behind one of the BOOL pointers would be
    // overwritten past its end.
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;
    // The rectangle is in the parent's client coordinates. The view does not follow the parent's
    // size, so the host sets it again after each resize.
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
    // The reason is an enumeration in the interface, declared as an int of the same size.
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;
    // To be called when the parent window moves, so that popups the view places on screen stay in
    // line with it.
    virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
    // Shuts the view down; its methods can't be relied on afterwards, so this comes last.
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    // Hands out a counted reference, which the caller must release.
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) = 0;
};

// A colour as the controller takes it, alpha first.
struct Color {
    // Passed by value as four bytes, so the order of the fields matters. Opaque white is 255 in
    // all four; an alpha of 0 makes the background transparent.
    BYTE A, R, G, B;
};

// The controller's second interface: the colour it shows before and behind a page.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
    // Slot 26, the first after the inherited ones.
    virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color) = 0;
};
// Passed to QueryInterface on a controller. A runtime that does not know the interface answers
// with an error, so the result must be checked before use.
inline constexpr IID IID_Controller2 = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};

// Reached through the view's get_Settings. A change generally counts from the next navigation, so
// settings belong before the first Navigate.
struct ICoreWebView2Settings : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
    // When off, messages posted by the page no longer raise WebMessageReceived.
    virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) = 0;
};

// The page itself: navigation, scripts, messages and events. Like the other objects of this API it
// belongs to the thread that created it, so other threads must pass their calls over to that one.
struct ICoreWebView2 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings**) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
    // Returns before the page has loaded; the outcome comes with NavigationCompleted.
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR) = 0;
    virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) = 0;
    // Raised before the page is requested, which gives the handler its chance to cancel.
    virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(NavigationStarting*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(NavigationCompleted*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken) = 0;
    // Frames inside a page have their own event, with the same handler type; a check placed only
    // on add_NavigationStarting does not see them.
    virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(NavigationStarting*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(NavigationCompleted*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(IUnknown*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken) = 0;
    // Runs the script in each new document before the page's own scripts. The handler gets an id,
    // which the remove method below takes; a document that is already open is not affected.
    virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR, AddScriptCompleted*) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) = 0;
    // The handler gets the value as JSON text. A Promise is not waited for, so its result has to
    // come back some other way, such as a web message.
    virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, ScriptCompleted*) = 0;
    // The image is written to the stream in the background; the stream is complete only once the
    // handler has been called without an error.
    virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IStream*, PreviewHandler*) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR) = 0;
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(WebMessageReceived*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, IUnknown*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
    virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, IUnknown**) = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    // Raised when a page asks for another window, for instance with window.open.
    virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(NewWindowRequested*, EventToken*) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
    // The address of the document that sent the message, by which a host can tell its own pages
    // from others.
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR*) = 0;
    // Fails when the page posted something other than a string; get_WebMessageAsJson works for
    // both.
    virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR*) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(IUnknown**) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL*) = 0;
    // Takes effect only while the NavigationStarting handler runs; TRUE stops the navigation.
    virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64*) = 0;
};

struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL*) = 0;
    // Says why a navigation failed, so it matters only when get_IsSuccess gave FALSE.
    virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int*) = 0;
    // The same number as in the starting event of this navigation, so the two can be matched.
    virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64*) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR*) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2*) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2**) = 0;
    // TRUE without a put_NewWindow means that no window opens; left FALSE, the runtime opens one
    // of its own.
    virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL*) = 0;
};

// WebView2Loader.dll's one entry.
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(LPCWSTR browser_folder, LPCWSTR user_data_folder,
                                                     IUnknown* options, EnvironmentCompleted* handler);

// Goes to CapturePreview as its format.
inline constexpr int CAPTURE_PNG = 0;

}  // namespace nim::wv2

#pragma GCC diagnostic pop
