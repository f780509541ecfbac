// Stand-in for the native page bridge, injected by the test host
// (BRIXEL_TEST_STUB_BRIDGE) before the page's own script runs.
//
// window.__calls      every command and window operation the page asked for, in
//                     order: {label, op, command, args, at}; label is the command
//                     name, "fullscreen(true)", "set_menu_visible(false)", "center",
//                     "version", "open_url(<url>)".
// window.__answers    scripted answers, looked up by label, then by command or
//                     operation name. A value is {value}, {reject: message}, or an
//                     array of those used one per call (the last one repeats).
//                     {hold: true} keeps the call pending until __stub.release(label).
//                     Unscripted: lock "ok", is_diag_mode false, version "1.0.1",
//                     lock_info as the native side would answer after the last lock
//                     (see lockInfo below), get_options the defaults with no shortcut,
//                     set_shortcut {ok: true}, anything else null.
// window.__stub       fire(event, payload) delivers an event to the page's listeners;
//                     forward: names passed to the real native side instead
//                     (window operations and set_menu_visible on the real window);
//                     release(label, answer) settles a held call;
//                     fire("exit-code", {typed: n}) plays the exit code being typed;
//                     listening() lists the events with live listeners.
// sessionStorage "brixel-stub" = JSON {answers, forward} presets both before a reload.
(() => {
  "use strict";
  const calls = [];
  const answers = {};
  const listeners = new Map();
  const held = [];
  const nativePending = new Map();
  let nextNative = 1;
  let nextListener = 1;

  const OPTIONS = { unlock_after: 0, lock_pointer: true, screen: "page", shortcut: { binding: null, suggested: "<Super>F12" } };
  const DEFAULTS = {
    lock: { value: "ok" },
    is_diag_mode: { value: false },
    version: { value: "1.0.1" },
    get_options: { value: OPTIONS },
    set_shortcut: { value: { ok: true } },
  };

  // The exit code of every granted lock here; the real one is random.
  const EXIT_CODE = "kapsetum";
  let lastLock = null; // the last settled answer to lock

  // lock_info: after an "ok", the exit code in force; after any other answer, the
  // reason another program holds the devices (the commonest refusal), no Settings.
  // The lock's mode is the default one: no time limit, pointer held, the page shown.
  function lockInfo() {
    const mode = { unlock_after: 0, lock_pointer: true, screen: "page" };
    if (lastLock === null) return { refusal: null, settings: false, exit_code: null, ...mode };
    if (lastLock === "ok") return { refusal: null, settings: false, exit_code: EXIT_CODE, ...mode };
    return { refusal: "devices_held", settings: false, exit_code: null, ...mode };
  }

  function labelOf(op, command, args) {
    if (op === "fullscreen") return `fullscreen(${args.on})`;
    if (op !== "invoke") return op;
    if (command === "set_menu_visible") return `set_menu_visible(${args.visible})`;
    if (command === "open_url") return `open_url(${args.url})`;
    return command;
  }

  function scripted(label, name) {
    for (const key of [label, name]) {
      const entry = answers[key];
      if (entry === undefined) continue;
      if (!Array.isArray(entry)) return entry;
      return entry.length > 1 ? entry.shift() : entry[0];
    }
    return undefined;
  }

  function settle(answer, resolve, reject, name) {
    if ("reject" in answer) return reject(new Error(answer.reject));
    if (name === "lock") lastLock = answer.value;
    resolve(answer.value);
  }

  // Posts the real wire message; the native side answers through __brixelNative.settle.
  function toNative(message) {
    return new Promise((resolve, reject) => {
      const id = nextNative++;
      nativePending.set(id, { resolve, reject });
      window.webkit.messageHandlers.brixel.postMessage(JSON.stringify({ id, ...message }));
    });
  }

  function call(op, command, args) {
    const label = labelOf(op, command, args);
    const name = op === "invoke" ? command : op;
    calls.push({ label, op, command, args, at: performance.now() });
    const answer = scripted(label, name);
    if (answer === undefined && stub.forward.includes(name)) {
      const message = op === "invoke" ? { op, command, args } : { op, ...args };
      return toNative(message);
    }
    return new Promise((resolve, reject) => {
      const fallback = name === "lock_info" ? { value: lockInfo() } : DEFAULTS[name];
      const chosen = answer ?? fallback ?? { value: null };
      if (chosen.hold) held.push({ label, name, resolve, reject });
      else settle(chosen, resolve, reject, name);
    });
  }

  const stub = {
    forward: [],
    fire(event, payload = null) {
      for (const handler of [...(listeners.get(event)?.values() ?? [])]) handler({ event, payload });
    },
    release(label, answer = { value: null }) {
      const index = held.findIndex((h) => h.label === label);
      if (index < 0) return false;
      const [call] = held.splice(index, 1);
      settle(answer, call.resolve, call.reject, call.name);
      return true;
    },
    listening() {
      return [...listeners].filter(([, handlers]) => handlers.size > 0).map(([event]) => event);
    },
  };

  Object.defineProperty(window, "__brixelNative", {
    value: Object.freeze({
      settle(id, ok, value) {
        const waiter = nativePending.get(id);
        if (!waiter) return;
        nativePending.delete(id);
        if (ok) waiter.resolve(value);
        else waiter.reject(new Error(value));
      },
      dispatch: (event, payload) => stub.fire(event, payload),
    }),
  });

  Object.defineProperty(window, "brixel", {
    value: Object.freeze({
      invoke: (command, args = {}) => call("invoke", command, args),
      listen(event, handler) {
        const id = nextListener++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, handler);
        return Promise.resolve(() => listeners.get(event)?.delete(id));
      },
      setFullscreen: (on) => call("fullscreen", undefined, { on }),
      center: () => call("center", undefined, {}),
      version: () => call("version", undefined, {}),
    }),
  });

  // Settings that must be in place before the page's script runs survive a reload
  // in session storage.
  try {
    const preset = JSON.parse(sessionStorage.getItem("brixel-stub") || "{}");
    Object.assign(answers, preset.answers || {});
    stub.forward = preset.forward || [];
  } catch {
    // no preset
  }

  window.__calls = calls;
  window.__answers = answers;
  window.__stub = stub;
})();
