// Brixel's whole user interface: one screen rendered from one state object.
//
// The page never asks whether a lock is in force. Its locked flag changes only
// when the native side answers a request, or sends "auto-unlock".

const LONG_PRESS_MS = 2000;
const PRESS_START_DELAY_MS = 250;
const PILL_LIFETIME_MS = 2000;
const PILLS_KEPT = 8;

const ICON_URL = "/assets/128x128@2x.png";
const FN_LOCK_URL = "@SUPPORT_URL@" + "#fn-lock-linux";
const HELP_SEEN_KEY = "help-seen";

// Every text comes from the native side's catalogue, in the user's language, so the
// page and the menu always agree (window.brixelTexts is set before this script runs).
const TEXTS = window.brixelTexts?.texts ?? {};

function t(key) {
  return TEXTS[key] ?? key;
}

// Fills "{name}" placeholders; a translation keeps them where its language wants them.
function fill(text, values) {
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? values[name] : whole));
}

const CHECKLIST = [t("keyboard_disabled"), t("cursor_hidden"), t("clicking_disabled"), t("power_button_works")];

const bridge = window.brixel;
const root = document.getElementById("root");

const state = {
  locked: false,
  progress: 0,
  needsPermission: false,
  asking: false, // the desktop is asking the person to let the lock take its shortcuts
  helpVisible: !readHelpSeen(),
  aboutVisible: false,
  version: "",
  diagMode: false,
  pills: [],
};

// Bookkeeping that is never drawn.
let pillCounter = 0;
let pressStart = null;
let pendingFrame = null;
let startDelay = null;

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

// A rejected step ends its sequence where it stands; the flags stay as they were.
async function requestLock() {
  try {
    await enterFullscreen();
    const answer = await invoke("lock");
    if (answer === "ok") {
      update({ locked: true });
      return;
    }
    await leaveFullscreen();
    update({ needsPermission: true });
  } catch {
    // nothing to show: the screen keeps the state the last completed step chose
  }
}

// After a refusal the user may grant the permission elsewhere and come back:
// here the lock comes first and full screen follows.
async function retryLock() {
  let answer;
  try {
    answer = await invoke("lock");
  } catch {
    return;
  }
  if (answer !== "ok") return;
  update({ needsPermission: false, locked: true });
  requestAnimationFrame(() => enterFullscreen().catch(() => {}));
}

async function autoUnlock() {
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
  update({ locked: false });
}

async function unlockAfterLongPress() {
  try {
    await leaveFullscreen();
    await invoke("unlock");
  } catch {
    return; // still locked; the native side's own long press still ends it
  }
  update({ locked: false, progress: 0 });
}

function openFnLockHelp() {
  invoke("open_url", { url: FN_LOCK_URL }).catch(() => {});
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

function startPress() {
  clearTimeout(startDelay);
  update({ progress: 0 });
  startDelay = setTimeout(() => {
    startDelay = null;
    pressStart = Date.now();
    pendingFrame = requestAnimationFrame(advancePress);
  }, PRESS_START_DELAY_MS);
}

// Progress comes from the wall clock, so a slow frame never stretches the press.
function advancePress() {
  pendingFrame = null;
  if (pressStart === null) return;
  const progress = Math.min((Date.now() - pressStart) / LONG_PRESS_MS, 1);
  update({ progress });
  if (progress >= 1) {
    pressStart = null;
    unlockAfterLongPress();
    return;
  }
  pendingFrame = requestAnimationFrame(advancePress);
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

function onHookKey({ payload }) {
  if (!payload || payload.down !== true) return;
  if (!Number.isInteger(payload.vk) || payload.vk < 0) return;
  addPill(hookLabel(payload.vk), "hook");
}

// The web view may report one return of the focus as several "focus" events;
// each return retries the lock once.
let windowFocused = false;

function onFocusGained() {
  if (windowFocused) return;
  windowFocused = true;
  retryLock();
}

function onFocusGone() {
  windowFocused = false;
}

// Window-wide listeners that belong to one state only come and go with it.
const windowListeners = [
  { type: "keydown", handler: onKeyDown, when: () => state.locked && state.diagMode },
  { type: "blur", handler: onFocusLost, when: () => state.locked && state.diagMode },
  { type: "focus", handler: onFocusGained, when: () => state.needsPermission },
  { type: "blur", handler: onFocusGone, when: () => state.needsPermission },
];

function syncWindowListeners() {
  const retrying = windowListeners.find((listener) => listener.handler === onFocusGained).active;
  if (state.needsPermission && !retrying) windowFocused = document.hasFocus();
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

function onBackdrop(close) {
  return (event) => {
    if (event.target === event.currentTarget) close();
  };
}

// ---------------------------------------------------------------------------
// Rendering

function h(tag, props, ...children) {
  return { tag, props: props || {}, children: children.flat().filter((c) => c !== null && c !== false) };
}

function button(key, label, onclick) {
  return h("button", { key, class: "cta-button", type: "button", onclick }, h("span", { class: "label" }, label));
}

function checklist() {
  return h(
    "ul",
    { key: "checklist", class: "checklist" },
    CHECKLIST.map((text) =>
      h("li", { class: "checklist-item active" }, h("span", { class: "icon" }, h("span", { class: "icon-dot" })), text),
    ),
  );
}

function pillStack() {
  if (state.pills.length === 0) return null;
  return h(
    "div",
    { key: "diag-stack", class: "diag-stack" },
    state.pills.map((pill) => h("div", { key: pill.id, class: `diag-pill ${pill.kind}` }, pill.label)),
  );
}

function helpOverlay() {
  if (!state.helpVisible) return null;
  return h(
    "div",
    { key: "help", class: "help-overlay", onclick: onBackdrop(dismissHelp) },
    h(
      "div",
      { class: "help-dialog" },
      h("h2", null, t("how_to_use")),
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
    { key: "about", class: "about-overlay", onclick: onBackdrop(() => update({ aboutVisible: false })) },
    h(
      "div",
      { class: "about-dialog" },
      h("img", { class: "about-icon", src: ICON_URL, alt: "Brixel" }),
      h("h2", { class: "about-title" }, "Brixel"),
      h("p", { class: "about-version" }, fill(t("version"), { version: state.version })),
    ),
  );
}

function exitHint() {
  return h(
    "div",
    { key: "exit-hint", class: "exit-hint" },
    h("span", { class: "fill", style: `width: ${state.progress * 100}%` }),
    h("span", { class: "label" }, t("long_press_to_exit")),
  );
}

// The hint's sentence with the link where the translation puts "{link}".
function fnLockHint() {
  const [before, ...rest] = t("fn_lock_hint").split("{link}");
  const link = h("a", { class: "hint-link", onclick: openFnLockHelp }, t("fn_lock"));
  return rest.length === 0 ? [before] : [before, link, rest.join("{link}")];
}

function mainArea() {
  if (state.asking) {
    return [
      h("p", { key: "asking-msg", class: "asking-msg" }, t("desktop_asking")),
    ];
  }
  if (state.needsPermission) {
    return [
      h("p", { key: "permission-msg", class: "permission-msg" }, t("permission_required")),
      button("open-settings", t("open_settings"), openSettings),
    ];
  }
  if (state.locked) return [exitHint()];
  return [
    button("enter", t("enter"), requestLock),
    h("p", { key: "fn-lock-hint", class: "fn-lock-hint" }, fnLockHint()),
  ];
}

function screen() {
  const locked = state.locked;
  return h(
    "div",
    {
      class: locked ? "container locked" : "container",
      onpointerdown: locked ? startPress : null,
      onpointerup: locked ? cancelPress : null,
      onpointerleave: locked ? cancelPress : null,
      oncontextmenu: locked ? suppressContextMenu : null,
    },
    h("h1", { class: "title" }, "Brixel"),
    locked && !state.needsPermission ? checklist() : null,
    pillStack(),
    helpOverlay(),
    aboutOverlay(),
    mainArea(),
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
    if (old[name] !== value) setProp(node, name, value);
  }
  node.__props = vnode.props;
  patchChildren(node, vnode.children);
}

function setProp(node, name, value) {
  if (name === "key") return;
  if (name.startsWith("on")) {
    node[name] = value;
  } else if (value === null || value === undefined) {
    node.removeAttribute(name);
  } else {
    node.setAttribute(name, value);
  }
}

// ---------------------------------------------------------------------------
// Page load

async function start() {
  if (window.brixelTexts?.lang) document.documentElement.lang = window.brixelTexts.lang;
  render();
  await Promise.all([
    bridge.listen("show-help", () => update({ helpVisible: true })),
    bridge.listen("show-about", () => update({ aboutVisible: true })),
    bridge.listen("auto-unlock", () => autoUnlock()),
    bridge.listen("lock-asking", (e) => update({ asking: e.payload === true })),
  ]).catch(() => {});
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
