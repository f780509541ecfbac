// Brixel's whole user interface: one screen rendered from one state object.
//
// The page never asks whether a lock is in force. Its locked flag changes only
// when the native side answers a request, or sends "auto-unlock".

const LONG_PRESS_MS = 2000;
const PRESS_START_DELAY_MS = 250;

// How a press fills the exit box: nothing for the start delay, then a linear fill.
// A press on the page itself starts its fill when the delay ends and unlocks when
// the fill is full. Under the grab the page sees no pointer at all; the native side
// reports the press instead and ends the lock itself, LONG_PRESS_MS after the press,
// so that fill is timed from the press to be full at that very moment.
const PAGE_PRESS = { fillMs: LONG_PRESS_MS, fromPress: false, unlocks: true };
const GRAB_PRESS = { fillMs: LONG_PRESS_MS - PRESS_START_DELAY_MS, fromPress: true, unlocks: false };
const PILL_LIFETIME_MS = 2000;
const PILLS_KEPT = 8;

const ICON_URL = "/assets/128x128@2x.png";
const FN_LOCK_URL = "@SUPPORT_URL@" + "#fn-lock-linux";
const WEBSITE_URL = new URL("/", "@SUPPORT_URL@").href;
const HELP_SEEN_KEY = "help-seen";

// Every text comes from the native side's catalogue, in the user's language, so the
// page and the menu always agree (window.brixelTexts is set before this script runs).
const TEXTS = window.brixelTexts?.texts ?? {};

function t(key) {
  return TEXTS[key] ?? key;
}

// A text with a number in it, in the form the catalogue gives that number.
const PLURALS = window.brixelTexts?.plurals ?? {};

function tn(key, count) {
  const table = PLURALS[key];
  if (!table) return fill(t(key), { count });
  const size = table.pick.length;
  const form = table.forms[table.pick[count < size ? count : size / 2 + (count % (size / 2))]];
  return fill(form ?? t(key), { count });
}

// Fills "{name}" placeholders; a translation keeps them where its language wants them.
function fill(text, values) {
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? values[name] : whole));
}

const CHECKLIST = [t("keyboard_disabled"), t("cursor_hidden"), t("clicking_disabled"), t("power_button_works")];
// With the pointer left free only the keyboard is held, and the list says so.
const KEYBOARD_ONLY_CHECKLIST = [t("keyboard_disabled"), t("pointer_free"), t("power_button_works")];

const bridge = window.brixel;
const root = document.getElementById("root");

// Why the last lock was refused: each reason has its own text and its own remedy.
// "unknown" stands for an answer the native side could not explain.
const REFUSALS = {
  devices_held: { text: t("refused_devices_held"), remedy: "retry" },
  other_instance: { text: t("refused_other_instance"), remedy: "retry" },
  record_unwritable: { text: t("refused_record_unwritable"), remedy: "retry" },
  compositor_refused: { text: t("refused_compositor_refused"), remedy: "settings" },
  compositor_silent: { text: t("refused_compositor_silent"), remedy: "retry" },
  settings_unreadable: { text: t("refused_settings_unreadable"), remedy: "retry" },
  record_unreadable: { text: t("refused_record_unreadable"), remedy: "retry" },
  thread_unavailable: { text: t("refused_thread_unavailable"), remedy: "retry" },
  settings_returning: { text: t("refused_settings_returning"), remedy: "retry" },
  unknown: { text: t("refused_unknown"), remedy: "retry" },
};

const state = {
  locked: false,
  locking: false, // a lock request is under way: its button says so and takes no second press
  progress: 0,
  needsPermission: false,
  refusal: null, // a key of REFUSALS while needsPermission
  recordAside: "", // where an unreadable recovery file is kept, as the native side names it
  settings: false, // "Open Settings" can open the desktop's permissions for Brixel
  exitCode: "", // the letters that end the lock in force, as the native side made them
  typed: 0, // how many of them are typed so far
  wrongLetter: false, // the last key typed was not the next letter, so the count began again
  asking: false, // the desktop is asking the person to let the lock take its shortcuts
  helpVisible: !readHelpSeen(),
  aboutVisible: false,
  version: "",
  diagMode: false,
  pills: [],
  // How the lock in force was asked for (lock_info), and what it has reported since.
  unlockAfter: 0, // seconds; 0: only the long press or the code end it
  secondsLeft: null,
  spokenLeft: null, // the time left as last handed to screen readers
  lockPointer: true,
  wipeScreen: "page", // "page", or "black" / "white": a plain screen to wipe
  heldKeys: 0,
  heldClicks: 0,
  optionsVisible: false,
  options: null, // get_options' answer while the options are shown; null: unreadable
  optionsNote: null, // a key of OPTION_NOTES: what the last change came to
};

// Bookkeeping that is never drawn.
let pillCounter = 0;
let pressStart = null;
let pendingFrame = null;
let startDelay = null;
let press = PAGE_PRESS;
// Counts the locks that ended: an answer or a full screen that comes after its lock
// ended (a grab broken in its first moment) belongs to no lock.
let lockEnds = 0;

function readHelpSeen() {
  try {
    return Boolean(localStorage.getItem(HELP_SEEN_KEY));
  } catch {
    return false; // without storage the help simply shows on every start
  }
}

function update(changes) {
  Object.assign(state, changes);
  render();
  syncWindowListeners();
  syncOverlayFocus();
  focusPrimaryIfLost();
}

// ---------------------------------------------------------------------------
// Talking to the native side

function invoke(command, args) {
  return bridge.invoke(command, args);
}

async function enterFullscreen() {
  await bridge.setFullscreen(true);
  await invoke("set_menu_visible", { visible: false });
}

async function leaveFullscreen() {
  await bridge.setFullscreen(false);
  await invoke("set_menu_visible", { visible: true });
}

function readLockInfo() {
  return invoke("lock_info").then(
    (info) => (info && typeof info === "object" ? info : {}),
    () => ({}), // without it the page still knows whether the lock holds
  );
}

// The lock comes first and full screen follows, so a refused lock never takes the
// screen; the button shows that the request is under way until the answer comes.
// One request at a time: a second press while it is pending does nothing.
async function requestLock() {
  if (state.locking) return;
  update({ locking: true });
  const ends = lockEnds;
  let answer;
  try {
    answer = await invoke("lock");
  } catch {
    update({ locking: false }); // the screen keeps the state it had
    return;
  }
  const info = await readLockInfo();
  if (answer === "ok" && ends !== lockEnds) {
    // The lock ended before the page showed it: the start screen stays, as it is.
    invoke("unlock").catch(() => {});
    update({ locking: false });
    return;
  }
  if (answer === "ok") {
    const code = typeof info.exit_code === "string" && /^[a-z]+$/.test(info.exit_code) ? info.exit_code : "";
    update({ locking: false, needsPermission: false, refusal: null, locked: true, exitCode: code, typed: 0, wrongLetter: false,
      ...lockModeFrom(info) });
    requestAnimationFrame(() => takeScreenFor(ends));
    return;
  }
  const refusal = Object.hasOwn(REFUSALS, info.refusal) ? info.refusal : "unknown";
  const recordAside = typeof info.record_aside === "string" ? info.record_aside : "";
  update({ locking: false, needsPermission: true, refusal, settings: info.settings === true, recordAside });
}

// Full screen for the lock in force, unless it ended meanwhile; one that ends while
// the window goes full screen gives the screen back at once.
async function takeScreenFor(ends) {
  if (ends !== lockEnds) return;
  try {
    await enterFullscreen();
  } catch {
    return;
  }
  if (ends !== lockEnds) await leaveFullscreen().catch(() => {});
}

async function autoUnlock() {
  lockEnds += 1;
  cancelPress();
  try {
    await leaveFullscreen();
  } catch {
    // the lock must end even if the window stays as it is
  }
  bridge.center().catch(() => {});
  try {
    await invoke("unlock");
  } catch {
    // the native side has already let go of the input
  }
  update({ locked: false, exitCode: "", typed: 0, wrongLetter: false });
}

async function unlockAfterLongPress() {
  lockEnds += 1;
  try {
    await leaveFullscreen();
    await invoke("unlock");
  } catch {
    return; // still locked; the native side's own long press still ends it
  }
  update({ locked: false, progress: 0, exitCode: "", typed: 0, wrongLetter: false });
}

async function openSettings() {
  try {
    await invoke("open_accessibility_settings");
  } catch {
    // nothing on the page depends on it
  }
}

// ---------------------------------------------------------------------------
// The long press inside the page

function startPagePress() {
  startPress(PAGE_PRESS);
}

function startPress(kind) {
  cancelPress();
  press = kind;
  const pressedAt = performance.now();
  startDelay = setTimeout(() => {
    startDelay = null;
    pressStart = kind.fromPress ? pressedAt + PRESS_START_DELAY_MS : performance.now();
    pendingFrame = requestAnimationFrame(advancePress);
  }, PRESS_START_DELAY_MS);
}

// Progress comes from the clock, so a slow frame never stretches the press.
function advancePress() {
  pendingFrame = null;
  if (pressStart === null) return;
  const progress = Math.min(Math.max(performance.now() - pressStart, 0) / press.fillMs, 1);
  update({ progress });
  if (progress >= 1) {
    pressStart = null;
    // A grab's press stays full until its "auto-unlock" (or release) arrives.
    if (press.unlocks) unlockAfterLongPress();
    return;
  }
  pendingFrame = requestAnimationFrame(advancePress);
}

function onGrabPress({ payload }) {
  if (payload?.down === true) startPress(GRAB_PRESS);
  else if (payload?.down === false) cancelPress();
}

function cancelPress() {
  clearTimeout(startDelay);
  startDelay = null;
  pressStart = null;
  if (pendingFrame !== null) cancelAnimationFrame(pendingFrame);
  pendingFrame = null;
  update({ progress: 0 });
}

function suppressContextMenu(event) {
  event.preventDefault();
}

// ---------------------------------------------------------------------------
// Diagnostic pills

function addPill(label, kind) {
  pillCounter += 1;
  const id = pillCounter;
  update({ pills: [...state.pills.slice(-(PILLS_KEPT - 1)), { id, label, kind }] });
  setTimeout(() => update({ pills: state.pills.filter((pill) => pill.id !== id) }), PILL_LIFETIME_MS);
}

function keyLabel(key) {
  if (key === " ") return t("key_space");
  if (key.length === 1) return key.toUpperCase();
  return key;
}

function hookLabel(vk) {
  return "vk 0x" + vk.toString(16).padStart(2, "0");
}

function onKeyDown(event) {
  addPill(keyLabel(event.key), "key");
}

function onFocusLost() {
  addPill(t("focus_lost"), "focus");
}

function onExitCodeTyped({ payload }) {
  const typed = payload?.typed;
  if (!state.locked || !Number.isInteger(typed) || typed < 0) return;
  // The native side counts afresh after a wrong letter: any count but the next one.
  update({ typed: Math.min(typed, state.exitCode.length), wrongLetter: typed !== state.typed + 1 });
}

function onHookKey({ payload }) {
  if (!payload || payload.down !== true) return;
  if (!Number.isInteger(payload.vk) || payload.vk < 0) return;
  addPill(hookLabel(payload.vk), "hook");
}

// Only where the person can grant the permission elsewhere (the desktop refused)
// does coming back retry the lock: any other refusal waits for a press, so nobody
// who comes back to read the message is locked without asking. The web view may
// report one return of the focus as several "focus" events; each return retries once.
function retriesOnFocus() {
  return state.needsPermission && state.refusal === "compositor_refused";
}

let windowFocused = false;

function onFocusGained() {
  if (windowFocused) return;
  windowFocused = true;
  requestLock();
}

function onFocusGone() {
  windowFocused = false;
}

// Window-wide listeners that belong to one state only come and go with it.
const windowListeners = [
  { type: "keydown", handler: onKeyDown, when: () => state.locked && state.diagMode },
  { type: "blur", handler: onFocusLost, when: () => state.locked && state.diagMode },
  { type: "focus", handler: onFocusGained, when: retriesOnFocus },
  { type: "blur", handler: onFocusGone, when: retriesOnFocus },
  { type: "keydown", handler: onOverlayKey, when: () => topOverlay() !== null },
  { type: "keydown", handler: onScreenKey, when: () => topOverlay() === null },
];

function syncWindowListeners() {
  const retrying = windowListeners.find((listener) => listener.handler === onFocusGained).active;
  if (retriesOnFocus() && !retrying) windowFocused = document.hasFocus();
  for (const listener of windowListeners) {
    const wanted = listener.when();
    if (wanted && !listener.active) window.addEventListener(listener.type, listener.handler);
    if (!wanted && listener.active) window.removeEventListener(listener.type, listener.handler);
    listener.active = wanted;
  }
}

// ---------------------------------------------------------------------------
// Overlays

function dismissHelp() {
  try {
    localStorage.setItem(HELP_SEEN_KEY, "1");
  } catch {
    // the help shows again next time; nothing else is lost
  }
  update({ helpVisible: false });
}

function closeAbout() {
  update({ aboutVisible: false });
}

function onBackdrop(close) {
  return (event) => {
    if (event.target === event.currentTarget) close();
  };
}

// The overlays are modal: everything behind the top one is inert, the keyboard
// stays inside it, and Escape closes it as its button or backdrop does. The about
// dialog is drawn above the help when both are shown.
function topOverlay() {
  if (state.aboutVisible) return "about";
  if (state.optionsVisible) return "options";
  if (state.helpVisible) return "help";
  return null;
}

const OVERLAY_CLOSE = { help: dismissHelp, about: closeAbout, options: closeOptions };

let focusedOverlay = null;
let focusBeforeOverlay = null;

function dialogOf(overlay) {
  return document.querySelector(`.${overlay}-dialog`);
}

// The dialog's own button, so that Return presses it at once; in the options, their
// first choice.
function dialogButtonOf(overlay) {
  const dialog = dialogOf(overlay);
  if (overlay === "options" && dialog) return focusablesIn(dialog)[0] ?? dialog;
  return dialog?.querySelector(".cta-button") ?? dialog;
}

// A group of radio buttons is one stop, at its checked one, as the browser's own Tab has it.
function focusablesIn(dialog) {
  const selector = "button, [href], [tabindex]:not([tabindex='-1']), input:not([type='radio']), input[type='radio']:checked";
  return [...dialog.querySelectorAll(selector)].filter((e) => !e.disabled);
}

// Called after each render: a newly shown dialog gives the focus to its button (a
// screen reader reads the dialog's title with it, and Return presses it); when the
// last one goes, the focus returns to where it was before.
function syncOverlayFocus() {
  const top = topOverlay();
  if (top === focusedOverlay) return;
  if (focusedOverlay === null) focusBeforeOverlay = document.activeElement;
  focusedOverlay = top;
  if (top !== null) {
    dialogButtonOf(top).focus();
  } else if (focusBeforeOverlay?.isConnected && !focusBeforeOverlay.closest("[inert]")) {
    focusBeforeOverlay.focus();
  }
}

function onOverlayKey(event) {
  const top = topOverlay();
  if (top === null) return;
  if (event.key === "Escape") {
    event.preventDefault();
    OVERLAY_CLOSE[top]();
  } else if (isTab(event)) {
    event.preventDefault();
    const dialog = dialogOf(top);
    const stops = focusablesIn(dialog);
    if (stops.length === 0) return dialog.focus();
    cycleFocus(event, stops);
  }
}

// The keyboard always has a place to be: when nothing holds the focus (at start, or
// after the focused control went with its state), the screen's button takes it, and
// while locked the exit box, so a screen reader stays on the page and reads how out.
function focusPrimaryIfLost() {
  if (topOverlay() !== null) return;
  const focused = document.activeElement;
  if (focused && focused !== document.body && focused.isConnected) return;
  document.querySelector(".container > .cta-button:not([inert]), .container > .exit-hint:not([inert])")?.focus();
}

function focusStops(scope) {
  return focusablesIn(scope).filter((e) => !e.closest("[inert]"));
}

// Moves the focus one stop along `stops`, wrapping at either end, so Tab never lands
// on the document itself or leaves the page for a stop where nothing is focused.
function cycleFocus(event, stops) {
  const at = stops.indexOf(document.activeElement);
  const step = event.shiftKey ? -1 : 1;
  const next = at < 0 ? (step > 0 ? 0 : stops.length - 1) : (at + step + stops.length) % stops.length;
  stops[next].focus();
}

// (Shift+Tab comes as the key "Unidentified" from some X keymaps.)
function isTab(event) {
  return event.key === "Tab" || event.code === "Tab";
}

// Escape leaves a refusal for the idle screen. With no stop at all (the locked
// screen) Tab stays where it is rather than leaving the page for a place where
// nothing is focused.
function onScreenKey(event) {
  if (isOptionsKey(event)) {
    event.preventDefault();
    openOptions();
    return;
  }
  if (event.key === "Escape" && state.needsPermission) {
    event.preventDefault();
    update({ needsPermission: false, refusal: null });
    return;
  }
  if (!isTab(event)) return;
  event.preventDefault();
  const stops = focusStops(document.querySelector(".container"));
  if (stops.length > 0) cycleFocus(event, stops);
}

// ---------------------------------------------------------------------------
// The lock's modes: a time limit, the pointer left free, a plain screen to wipe

const WIPE_SCREENS = ["black", "white"];

// What lock_info says of the lock in force; anything it leaves out is today's lock.
function lockModeFrom(info) {
  const after = Number.isInteger(info.unlock_after) && info.unlock_after > 0 ? info.unlock_after : 0;
  return {
    unlockAfter: after,
    secondsLeft: after > 0 ? after : null,
    spokenLeft: after > 0 ? after : null,
    lockPointer: info.lock_pointer !== false,
    wipeScreen: WIPE_SCREENS.includes(info.screen) ? info.screen : "page",
    heldKeys: 0,
    heldClicks: 0,
    // A lock asked for from outside (a shortcut) finds no options left open over it.
    optionsVisible: false,
    options: null,
    optionsNote: null,
  };
}

function wiping() {
  return state.locked && !state.needsPermission && state.wipeScreen !== "page";
}

function lockedContainerClass() {
  let name = "container locked";
  if (!state.lockPointer) name += " pointer-free";
  if (state.secondsLeft !== null || state.heldKeys > 0 || state.heldClicks > 0) name += " reporting";
  if (wiping()) name += ` wipe wipe-${state.wipeScreen}`;
  return name;
}

// Screen readers hear the time left when the lock starts, then at each whole minute
// and at 30 and 10 seconds: a second-by-second count would drown everything else.
function spokenStep(seconds) {
  if (seconds > 60) return Math.ceil(seconds / 60) * 60;
  if (seconds > 30) return 60;
  if (seconds > 10) return 30;
  return 10;
}

function onTimeLeft({ payload }) {
  const seconds = payload?.seconds;
  if (!state.locked || state.unlockAfter === 0 || !Number.isInteger(seconds) || seconds < 0) return;
  const spoken = spokenStep(seconds) === spokenStep(state.spokenLeft ?? Infinity) ? state.spokenLeft : seconds;
  update({ secondsLeft: seconds, spokenLeft: spoken });
}

// Counts only, never which keys: the page must not become a record of what was typed.
function onHeldBack({ payload }) {
  if (!state.locked) return;
  const count = (n, before) => (Number.isInteger(n) && n >= 0 ? n : before);
  update({ heldKeys: count(payload?.keys, state.heldKeys), heldClicks: count(payload?.clicks, state.heldClicks) });
}

function listenForLockReports() {
  return Promise.all([bridge.listen("time-left", onTimeLeft), bridge.listen("held-back", onHeldBack)]);
}

async function unlockFromButton() {
  cancelPress();
  await unlockAfterLongPress();
}

function clock(seconds) {
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${String(seconds % 60).padStart(2, "0")}`;
}

// ---------------------------------------------------------------------------
// The options overlay

const UNLOCK_CHOICES = [0, 60, 120, 300, 600];
const POINTER_CHOICES = [true, false];
const SCREEN_CHOICES = ["page", "black", "white"];

// What a change came to, shown (and announced) in the dialog.
const OPTION_NOTES = {
  shortcut_added: t("shortcut_added"),
  shortcut_removed: t("shortcut_removed"),
  taken: t("shortcut_taken"),
  invalid: t("shortcut_invalid"),
  unwritable: t("shortcut_unwritable"),
  shortcut_failed: t("shortcut_failed"),
  option_failed: t("option_failed"),
};
const SCREEN_LABELS = { page: t("screen_page"), black: t("screen_black"), white: t("screen_white") };

function isOptionsKey(event) {
  return event.ctrlKey && !event.altKey && event.key === ",";
}

function readOptions() {
  return invoke("get_options").then(
    (options) => (options && typeof options === "object" ? options : null),
    () => null,
  );
}

// A lock in force or on its way has no options to change.
async function openOptions() {
  if (state.locked || state.locking || state.optionsVisible) return;
  const options = await readOptions();
  if (state.locked || state.locking) return;
  update({ optionsVisible: true, options, optionsNote: null });
}

function closeOptions() {
  update({ optionsVisible: false, options: null, optionsNote: null });
}

async function setOption(name, member, value) {
  const before = state.options;
  update({ options: { ...before, [member]: value }, optionsNote: null });
  try {
    await invoke("set_option", { name, value });
  } catch {
    // The choice shown goes back to what is stored.
    update({ options: (await readOptions()) ?? before, optionsNote: "option_failed" });
  }
}

async function addShortcut() {
  const field = document.getElementById("shortcut-key");
  const binding = field?.value.trim() || state.options?.shortcut?.suggested || "";
  let answer;
  try {
    answer = await invoke("set_shortcut", { binding });
  } catch {
    answer = null;
  }
  const note = answer?.ok === true ? "shortcut_added" : OPTION_NOTES[answer?.reason] ? answer.reason : "shortcut_failed";
  update({ options: (await readOptions()) ?? state.options, optionsNote: note });
}

async function removeShortcut() {
  let note = "shortcut_removed";
  try {
    await invoke("remove_shortcut");
  } catch {
    note = "shortcut_failed";
  }
  update({ options: (await readOptions()) ?? state.options, optionsNote: note });
}

// ---------------------------------------------------------------------------
// Rendering

function h(tag, props, ...children) {
  return { tag, props: props || {}, children: children.flat().filter((c) => c !== null && c !== false) };
}

// A busy button keeps its place and its focus but takes no press, and says why.
function button(key, label, onclick, inert = null, busy = false) {
  return h(
    "button",
    {
      key,
      class: busy ? "cta-button busy" : "cta-button",
      type: "button",
      onclick: busy ? null : onclick,
      inert,
      "aria-disabled": busy ? "true" : null,
      "aria-busy": busy ? "true" : null,
    },
    h("span", { class: "label" }, busy ? t("locking") : label),
  );
}

// Without markers WebKit no longer tells a screen reader that a list is a list;
// the roles say it again.
function checklist(inert) {
  return h(
    "ul",
    { key: "checklist", class: "checklist", role: "list", inert },
    (state.lockPointer ? CHECKLIST : KEYBOARD_ONLY_CHECKLIST).map((text) =>
      h(
        "li",
        { class: "checklist-item active", role: "listitem" },
        h("span", { class: "icon", "aria-hidden": "true" }, h("span", { class: "icon-dot" })),
        text,
      ),
    ),
  );
}

function pillStack(inert) {
  if (state.pills.length === 0) return null;
  return h(
    "div",
    { key: "diag-stack", class: "diag-stack", inert },
    state.pills.map((pill) => h("div", { key: pill.id, class: `diag-pill ${pill.kind}` }, pill.label)),
  );
}

function helpOverlay(inert) {
  if (!state.helpVisible) return null;
  return h(
    "div",
    { key: "help", class: "help-overlay", onclick: onBackdrop(dismissHelp), inert },
    h(
      "div",
      { class: "help-dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "help-title", tabindex: "-1" },
      h("h2", { id: "help-title" }, t("how_to_use")),
      h(
        "ol",
        null,
        h("li", null, t("help_step_start")),
        h("li", null, t("help_step_clean")),
        h("li", null, t("help_step_stop")),
      ),
      button("got-it", t("got_it"), dismissHelp),
    ),
  );
}

function aboutOverlay() {
  if (!state.aboutVisible) return null;
  return h(
    "div",
    { key: "about", class: "about-overlay", onclick: onBackdrop(closeAbout) },
    h(
      "div",
      { class: "about-dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "about-title", tabindex: "-1" },
      h("img", { class: "about-icon", src: ICON_URL, alt: "Brixel" }),
      h("h2", { class: "about-title", id: "about-title" }, "Brixel"),
      h("p", { class: "about-version" }, fill(t("version"), { version: state.version })),
      h("p", { class: "about-licence" }, t("licence")),
      h("p", { class: "about-website" }, pageLink(new URL(WEBSITE_URL).host, WEBSITE_URL)),
      button("close-about", t("close"), closeAbout),
    ),
  );
}

// A progress bar named by its own label and described by the ways out, so a screen
// reader follows the long press. It holds the focus while locked. Over the fill the
// label is drawn a second time, dark, clipped to the fill: the fill is light enough
// to stand out from the page, and each part of the label keeps its contrast.
function exitHint(inert) {
  const percent = state.progress * 100;
  return h(
    "div",
    {
      key: "exit-hint",
      class: "exit-hint",
      inert,
      tabindex: "-1",
      role: "progressbar",
      "aria-labelledby": "exit-label",
      "aria-describedby": "exit-ways",
      "aria-valuemin": "0",
      "aria-valuemax": "100",
      "aria-valuenow": String(Math.round(percent)),
    },
    h("span", { class: "fill", style: `width: ${percent}%` }),
    h("span", { class: "label", id: "exit-label" }, t("long_press_to_exit")),
    h("span", { class: "fill-label", "aria-hidden": "true", style: `clip-path: inset(0 ${100 - percent}% 0 0)` },
      t("long_press_to_exit")),
  );
}

// Both ways out: the hold, and the exit code where the translation puts "{code}",
// its typed letters marked. A screen reader spells the code out letter by letter.
function exitWays(inert) {
  if (!state.exitCode) return h("p", { key: "exit-ways", class: "exit-code", id: "exit-ways", inert }, t("exit_hold"));
  const letters = [...state.exitCode].map((letter, i) =>
    h("span", { key: "l" + i, class: i < state.typed ? "letter typed" : "letter" }, letter),
  );
  const code = h("kbd", { key: "code", class: "code", role: "img", "aria-label": [...state.exitCode].join(" ") }, letters);
  const [before, ...rest] = t("exit_ways").split("{code}");
  const parts = rest.length === 0 ? [before] : [before, code, rest.join("{code}")];
  return h("p", { key: "exit-ways", class: "exit-code", id: "exit-ways", inert }, parts);
}

// Typed progress and a wrong letter, shown and announced as they happen.
function exitStatus(inert) {
  if (!state.exitCode) return null;
  const counts = { typed: state.typed, count: state.exitCode.length };
  let text = "";
  if (state.wrongLetter) text = fill(t("exit_wrong_letter"), counts);
  else if (state.typed > 0) text = fill(t("exit_progress"), counts);
  return h(
    "p",
    { key: "exit-status", class: state.wrongLetter ? "exit-status wrong" : "exit-status", role: "status", inert },
    text,
  );
}

// Every refusal offers a way on: the desktop's permissions where they can be opened,
// else another try.
function remedy(refusal, inert) {
  const kind = REFUSALS[refusal].remedy;
  if (kind === "settings" && state.settings) return button("open-settings", t("open_settings"), openSettings, inert);
  return button("try-again", t("try_again"), requestLock, inert, state.locking);
}

// A link the page opens itself: no address for the view to follow or offer.
function pageLink(label, url) {
  const open = () => invoke("open_url", { url }).catch(() => {});
  const onkeydown = (event) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
    if (!event.repeat) open();
  };
  return h("a", { class: "hint-link", role: "link", tabindex: "0", onclick: open, onkeydown }, label);
}

// The hint's sentence with the link where the translation puts "{link}".
function fnLockHint() {
  const [before, ...rest] = t("fn_lock_hint").split("{link}");
  const link = pageLink(t("fn_lock"), FN_LOCK_URL);
  return rest.length === 0 ? [before] : [before, link, rest.join("{link}")];
}

function mainArea(inert) {
  if (state.asking) {
    return [
      h("p", { key: "asking-msg", class: "asking-msg", inert }, t("desktop_asking")),
    ];
  }
  if (state.needsPermission) {
    const refusal = state.refusal ?? "unknown";
    return [
      h(
        "p",
        { key: "permission-msg", class: "permission-msg", "data-refusal": refusal, role: "alert", inert },
        // The file's own name when the native side no longer finds it (removed since).
        fill(REFUSALS[refusal].text, { file: state.recordAside || "dirty.json.unreadable" }),
      ),
      remedy(refusal, inert),
    ];
  }
  if (state.locked) return [exitHint(inert), exitWays(inert), exitStatus(inert), ...lockReports(inert), unlockButton(inert)];
  return [
    button("enter", t("enter"), requestLock, inert, state.locking),
    h("p", { key: "fn-lock-hint", class: "fn-lock-hint", inert }, fnLockHint()),
  ];
}


// While locked: the time left and what was held back, on one line where it fits.
// The time shown changes every second, so it is hidden from screen readers, which
// hear spokenLeft instead.
function lockReports(inert) {
  const timed = state.secondsLeft !== null;
  const held = state.heldKeys > 0 || state.heldClicks > 0;
  if (!timed && !held) return [];
  const parts = [];
  if (timed) {
    parts.push(h("span", { key: "time-left", class: "time-left", "aria-hidden": "true" },
      fill(t("time_left"), { time: clock(state.secondsLeft) })));
  }
  if (held) {
    parts.push(h("span", { key: "keys", class: "held-keys" }, tn("keys_held", state.heldKeys)));
    if (state.lockPointer) parts.push(h("span", { key: "clicks", class: "held-clicks" }, tn("clicks_held", state.heldClicks)));
  }
  const spoken = timed
    ? h("div", { key: "time-left-spoken", class: "visually-hidden time-left-spoken", role: "status", "aria-live": "polite", inert },
        fill(t("time_left"), { time: clock(state.spokenLeft ?? state.secondsLeft) }))
    : null;
  // The spoken copy first: drawn nowhere, it must not be the column's last piece,
  // whose margin centres the column.
  return [spoken, h("p", { key: "lock-report", class: "lock-report", inert }, parts)];
}

// Only when the pointer is free can it press anything; the long press still works.
function unlockButton(inert) {
  if (state.lockPointer) return null;
  return button("unlock", t("unlock"), unlockFromButton, inert);
}

function choiceGroup(name, legend, choices, current, labelOf, onpick) {
  return h(
    "fieldset",
    { key: name, class: "option-group" },
    h("legend", null, legend),
    h(
      "div",
      { class: "choices" },
      choices.map((value, i) =>
        h(
          "label",
          { key: `${name}-${i}`, class: value === current ? "choice chosen" : "choice" },
          h("input", {
            type: "radio",
            name,
            value: String(value),
            checked: value === current,
            onchange: () => onpick(value),
          }),
          h("span", null, labelOf(value)),
        ),
      ),
    ),
  );
}

function unlockLabel(seconds) {
  if (seconds === 0) return t("unlock_never");
  if (seconds % 60 === 0) return fill(t("unlock_minutes"), { minutes: seconds / 60 });
  return fill(t("unlock_seconds"), { seconds });
}

// The binding in force, or a free key to add (the person may type another).
function shortcutPart(shortcut) {
  const note = state.optionsNote;
  const status = h("p", { key: "options-note", class: "options-note", role: "status" }, note ? OPTION_NOTES[note] : "");
  if (shortcut?.binding) {
    return h(
      "fieldset",
      { key: "shortcut", class: "option-group shortcut" },
      h("legend", null, t("shortcut_heading")),
      h("p", { class: "shortcut-state" }, fill(t("shortcut_current"), { key: shortcut.binding })),
      h("button", { key: "remove-shortcut", class: "small-button", type: "button", onclick: removeShortcut }, t("shortcut_remove")),
      status,
    );
  }
  const suggested = typeof shortcut?.suggested === "string" ? shortcut.suggested : "";
  return h(
    "fieldset",
    { key: "shortcut", class: "option-group shortcut" },
    h("legend", null, t("shortcut_heading")),
    h("p", { class: "shortcut-state" }, t("shortcut_none")),
    h(
      "div",
      { class: "shortcut-row" },
      h("label", { for: "shortcut-key" }, t("shortcut_key")),
      h("input", { key: "shortcut-key", id: "shortcut-key", type: "text", value: suggested, spellcheck: "false" }),
      h("button", { key: "add-shortcut", class: "small-button", type: "button", onclick: addShortcut }, t("shortcut_add")),
    ),
    status,
  );
}

function optionsOverlay(inert) {
  if (!state.optionsVisible) return null;
  const options = state.options;
  const body = options
    ? [
        choiceGroup("unlock-after", t("unlock_after_heading"),
          UNLOCK_CHOICES.includes(options.unlock_after) || !Number.isInteger(options.unlock_after)
            ? UNLOCK_CHOICES : [...UNLOCK_CHOICES, options.unlock_after].sort((a, b) => a - b),
          options.unlock_after, unlockLabel, (v) => setOption("unlock-after", "unlock_after", v)),
        choiceGroup("lock-pointer", t("pointer_heading"), POINTER_CHOICES, options.lock_pointer !== false,
          (v) => (v ? t("pointer_both") : t("pointer_keyboard")), (v) => setOption("lock-pointer", "lock_pointer", v)),
        choiceGroup("screen", t("screen_heading"), SCREEN_CHOICES,
          SCREEN_CHOICES.includes(options.screen) ? options.screen : "page",
          (v) => SCREEN_LABELS[v], (v) => setOption("screen", "screen", v)),
        shortcutPart(options.shortcut),
      ]
    : [h("p", { key: "options-unreadable", class: "options-note", role: "alert" }, t("options_unreadable"))];
  return h(
    "div",
    { key: "options", class: "options-overlay", onclick: onBackdrop(closeOptions), inert },
    h(
      "div",
      { class: "options-dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "options-title", tabindex: "-1" },
      h("h2", { id: "options-title" }, t("options_title")),
      body,
      button("close-options", t("close"), closeOptions),
    ),
  );
}

function screen() {
  const locked = state.locked;
  // "" sets the attribute, null removes it.
  const behindOverlay = topOverlay() !== null ? "" : null;
  return h(
    "div",
    {
      class: locked ? lockedContainerClass() : "container",
      onpointerdown: locked ? startPagePress : null,
      onpointerup: locked ? cancelPress : null,
      onpointerleave: locked ? cancelPress : null,
      oncontextmenu: locked ? suppressContextMenu : null,
    },
    wiping() ? null : h("h1", { class: "title", inert: behindOverlay }, "Brixel"),
    locked && !state.needsPermission && !wiping() ? checklist(behindOverlay) : null,
    pillStack(behindOverlay),
    helpOverlay(state.aboutVisible || state.optionsVisible ? "" : null),
    optionsOverlay(state.aboutVisible ? "" : null),
    aboutOverlay(),
    mainArea(behindOverlay),
  );
}

function render() {
  patchChildren(root, [screen()]);
}

// A small keyed reconciliation: nodes are kept where they can be, so a pill's
// fade is not restarted and a pressed button is not replaced under the pointer.
function patchChildren(parent, vnodes) {
  const keyOf = (vnode, index) => (typeof vnode === "object" ? `${vnode.tag}:${vnode.props.key ?? "#" + index}` : `#text:${index}`);
  const existing = new Map();
  for (const node of parent.childNodes) existing.set(node.__key, node);
  const keys = vnodes.map(keyOf);
  const keep = new Set(keys);
  for (const [key, node] of existing) {
    if (!keep.has(key)) node.remove();
  }
  vnodes.forEach((vnode, index) => {
    const key = keys[index];
    let node = existing.get(key);
    if (node && node.isConnected) {
      updateNode(node, vnode);
    } else {
      node = createNode(vnode);
      node.__key = key;
    }
    if (parent.childNodes[index] !== node) parent.insertBefore(node, parent.childNodes[index] || null);
  });
}

function createNode(vnode) {
  if (typeof vnode !== "object") return document.createTextNode(String(vnode));
  const node = document.createElement(vnode.tag);
  node.__props = {};
  updateNode(node, vnode);
  return node;
}

function updateNode(node, vnode) {
  if (typeof vnode !== "object") {
    if (node.data !== String(vnode)) node.data = String(vnode);
    return;
  }
  const old = node.__props;
  for (const name of Object.keys(old)) {
    if (!(name in vnode.props)) setProp(node, name, null);
  }
  for (const [name, value] of Object.entries(vnode.props)) {
    if (old[name] !== value || name === "checked") setProp(node, name, value);
  }
  node.__props = vnode.props;
  patchChildren(node, vnode.children);
}

function setProp(node, name, value) {
  if (name === "key") return;
  if (name.startsWith("on")) {
    node[name] = value;
  } else if (name === "checked") {
    node.checked = value === true; // the attribute is only the default, lost once clicked
  } else if (value === null || value === undefined) {
    node.removeAttribute(name);
  } else {
    node.setAttribute(name, value);
  }
}

// A lock asked for from outside the window (`brixel --lock`, the launcher's action, a
// shortcut) takes the same road as the button. The first-run help, which a cold
// start would show first, waits until that lock has ended.
async function onLockRequested() {
  if (state.locked) return;
  const helpWaits = state.helpVisible && !readHelpSeen();
  if (helpWaits) update({ helpVisible: false });
  await requestLock();
  if (!helpWaits) return;
  const showHelpOnceFree = () => {
    if (state.locked || state.locking) setTimeout(showHelpOnceFree, 250);
    else if (!readHelpSeen()) update({ helpVisible: true });
  };
  showHelpOnceFree();
}

// ---------------------------------------------------------------------------
// Page load

// Resolves once the frame after the next one begins: the first one has been painted.
// A page that draws no frames (its window not yet shown) goes on after a second.
function afterFirstPaint() {
  return new Promise((resolve) => {
    requestAnimationFrame(() => requestAnimationFrame(resolve));
    setTimeout(resolve, 1000);
  });
}

async function start() {
  if (window.brixelTexts?.lang) document.documentElement.lang = window.brixelTexts.lang;
  render();
  syncWindowListeners();
  syncOverlayFocus();
  focusPrimaryIfLost();
  await Promise.all([
    bridge.listen("show-help", () => update({ helpVisible: true })),
    bridge.listen("show-about", () => update({ aboutVisible: true })),
    bridge.listen("auto-unlock", () => autoUnlock()),
    bridge.listen("long-press", onGrabPress),
    bridge.listen("lock-asking", (e) => update({ asking: e.payload === true })),
    bridge.listen("exit-code", onExitCodeTyped),
    bridge.listen("lock-requested", () => onLockRequested()),
    listenForLockReports(),
    bridge.listen("show-options", () => openOptions()),
  ]).catch(() => {});
  // The version and the diagnostic switch change nothing on the first screen: asked
  // once it is painted, their round trips never hold it up.
  await afterFirstPaint();
  try {
    update({ version: String(await bridge.version()) });
  } catch {
    // the about dialog then shows "Version " alone
  }
  let diag = false;
  try {
    diag = (await invoke("is_diag_mode")) === true;
  } catch {
    // diagnostic mode stays off
  }
  if (!diag) return;
  update({ diagMode: true });
  bridge.listen("hook-key", onHookKey).catch(() => {});
}

start();
