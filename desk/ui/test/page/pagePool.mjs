// Warm pages for the page tests. A new context costs chromium a new page and a
// new renderer process, about three times what loading the app into a page
// that already exists costs (the renderer and V8's compiled code are kept), so
// each browser keeps a few pages, one per context, and hands them out in turn.
//
// A test still starts from what a new context would show it. When it closes
// the context it was given, the page is taken back: the listeners, routes,
// init scripts and exposed functions the test added are removed, other pages
// it opened are closed, the page leaves its document (which ends that
// document's timers, workers, requests and stand-in bridge), every origin the
// context has shown is emptied of its storage (local and session storage,
// IndexedDB, Cache Storage, service workers, the private file system),
// cookies and permissions are cleared and the pointer leaves the viewport.
// What cannot be undone (a fake clock, emulated media, extra headers, a
// changed viewport, anything else asked of the context itself) marks the
// page as spent, and its context is closed instead of reused. A page whose
// test never closed its context (a failed test) is never handed out again.
//
// On unless QUARNEL_PAGE_POOL=0, which gives every test a new context of its
// own (to tell whether a failure comes from the pool).

/** Where a page goes to have an origin's storage emptied: answered by a route, never by the server. */
const RESET_PATH = "/__quarnel-page-reset__";
const RESET_BODY = "<!doctype html><title>reset</title>";

/** The context's methods whose effect the reset undoes (or that change nothing); any other one spends the page. */
const UNDONE_ON_RESET = new Set([
  "newPage", "pages", "grantPermissions", "clearPermissions", "cookies", "clearCookies", "route", "unroute",
  "unrouteAll", "waitForEvent", "on", "once", "off", "addListener", "removeListener", "prependListener",
  "listenerCount", "browser", "storageState", "isClosed",
]);
/** The page's methods that change what the reset does not put back. */
const SPENDS_THE_PAGE = ["setExtraHTTPHeaders", "emulateMedia", "setViewportSize", "routeFromHAR", "routeWebSocket",
  "addLocatorHandler", "setDefaultTimeout", "setDefaultNavigationTimeout"];
/** The page's methods whose undoing Playwright returns. */
const UNDONE_BY_DISPOSING = ["addInitScript", "exposeFunction", "exposeBinding"];

const pools = new WeakMap();

/**
 * The limit of a wait that only guards against a hang, every page's default for its waits, actions and
 * navigations (Playwright's own is 30 s): on a loaded machine, as CI's two shared cores often are, the page and
 * the program take many times their idle time. A test that waits for something to stay away says so with a
 * limit of its own.
 */
export const HANG_GUARD_MS = 120_000;

/** A new context of `browser` whose waits fail only on a hang. */
export async function newContext(browser, options) {
  const context = await browser.newContext(options);
  context.setDefaultTimeout(HANG_GUARD_MS);
  return context;
}

export function pagePoolEnabled() {
  return process.env.QUARNEL_PAGE_POOL !== "0";
}

/**
 * A page of `browser` in a context of the given viewport, ready as a new one: a free warm page when there is one,
 * else a new context with its page. Returns { context, page }, where `context.close()` hands the page back.
 */
export async function leasePage(browser, viewport) {
  let pool = pools.get(browser);
  if (!pool) {
    pool = [];
    pools.set(browser, pool);
  }
  const key = JSON.stringify(viewport);
  let slot = pool.find((s) => s.state === "free" && s.key === key && !s.page.isClosed());
  if (!slot) {
    const context = await newContext(browser, { viewport });
    const page = await context.newPage();
    slot = new Slot(pool, key, context, page);
    pool.push(slot);
  }
  slot.state = "leased";
  slot.leases += 1;
  return slot;
}

/**
 * Closes the contexts of all `browser`'s pooled pages, and waits for it. A connection's close leaves its contexts to the
 * browser to close in its own time, which for the pool's pages would overlap the next test file's first test.
 */
export async function closePool(browser) {
  const pool = pools.get(browser);
  if (!pool) return;
  pools.delete(browser);
  await Promise.all(
    pool.splice(0).map((slot) => {
      slot.state = "closed";
      return slot.context.close().catch(() => {});
    }),
  );
}

/** The page's listeners by event, as the pool left them. */
function listenersOf(emitter) {
  return new Map(emitter.eventNames().map((name) => [name, emitter.rawListeners(name)]));
}

function dropListenersSince(emitter, kept) {
  for (const name of emitter.eventNames()) {
    const keep = kept.get(name) ?? [];
    for (const listener of emitter.rawListeners(name)) if (!keep.includes(listener)) emitter.removeListener(name, listener);
  }
}

/** Runs in a blank document of the origin: empties every store the origin has. */
async function emptyOriginStorage() {
  localStorage.clear();
  sessionStorage.clear();
  const { indexedDB, caches } = window;
  const databases = (await indexedDB.databases?.()) ?? [];
  await Promise.all(
    databases.map(
      ({ name }) =>
        new Promise((resolve, reject) => {
          const request = indexedDB.deleteDatabase(name);
          request.onsuccess = () => resolve();
          request.onerror = () => reject(new Error(`IndexedDB ${name}: ${request.error}`));
        }),
    ),
  );
  if (caches) for (const key of await caches.keys()) await caches.delete(key);
  if (navigator.serviceWorker) for (const r of await navigator.serviceWorker.getRegistrations()) await r.unregister();
  if (navigator.storage?.getDirectory) {
    const root = await navigator.storage.getDirectory();
    for await (const [name] of root.entries()) await root.removeEntry(name, { recursive: true });
  }
}

class Slot {
  constructor(pool, key, context, page) {
    this.pool = pool;
    this.key = key;
    this.context = context;
    this.page = page;
    this.state = "free";
    this.leases = 0;
    /** Origins whose storage the next reset empties. */
    this.origins = new Set();
    /** What the test added that Playwright can take back (init scripts, exposed functions). */
    this.disposables = [];
    /** Why this page cannot be reset, if anything. */
    this.spent = [];

    const noteOrigins = (p) =>
      p.on("framenavigated", (frame) => {
        try {
          const url = new URL(frame.url());
          if (url.protocol === "http:" || url.protocol === "https:") this.origins.add(url.origin);
        } catch {
          // about:blank, data: and the like keep nothing of an origin.
        }
      });
    noteOrigins(page);
    context.on("page", noteOrigins);
    this.pageListeners = listenersOf(page);
    this.contextListeners = listenersOf(context);

    const proto = Object.getPrototypeOf(page);
    for (const name of UNDONE_BY_DISPOSING) {
      page[name] = async (...args) => {
        const disposable = await proto[name].apply(page, args);
        this.disposables.push(disposable);
        return disposable;
      };
    }
    for (const name of SPENDS_THE_PAGE) {
      page[name] = (...args) => {
        this.spend(`page.${name}`);
        return proto[name].apply(page, args);
      };
    }
    // The clock belongs to the context: installed, it stays in every page the context makes.
    const guardClock = (p) => {
      const clock = p.clock;
      Object.defineProperty(p, "clock", {
        configurable: true,
        get: () => {
          this.spend("page.clock");
          return clock;
        },
      });
      return p;
    };
    guardClock(page);
    this.facade = new Proxy(context, {
      get: (target, prop) => {
        if (prop === "close") return () => this.release();
        if (prop === "newPage") return async (...args) => guardClock(await target.newPage(...args));
        const value = Reflect.get(target, prop, target);
        if (prop === "clock") this.spend("context.clock");
        if (typeof value !== "function") return value;
        if (typeof prop === "symbol" || UNDONE_ON_RESET.has(prop)) return value.bind(target);
        return (...args) => {
          this.spend(`context.${prop}`);
          return value.apply(target, args);
        };
      },
    });
  }

  spend(what) {
    if (!this.spent.includes(what)) this.spent.push(what);
  }

  /** The test is done with the page: reset it for the next one, or close its context when it cannot be. */
  async release() {
    if (this.state !== "leased") return;
    this.state = "resetting";
    if (this.spent.length === 0 && !this.page.isClosed()) {
      try {
        await this.reset();
        this.state = "free";
        return;
      } catch (err) {
        console.error(`page pool: a page could not be reset, its context is closed instead: ${err.message}`);
      }
    }
    this.state = "closed";
    const at = this.pool.indexOf(this);
    if (at >= 0) this.pool.splice(at, 1);
    await this.context.close().catch(() => {});
  }

  async reset() {
    const { page, context } = this;
    dropListenersSince(page, this.pageListeners);
    dropListenersSince(context, this.contextListeners);
    for (const other of context.pages()) if (other !== page) await other.close();
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await context.unrouteAll({ behavior: "ignoreErrors" });
    for (const disposable of this.disposables.splice(0).reverse()) await disposable.dispose();
    // Leaving the test's document ends it: its timers, workers, pending requests and bridge go with it.
    if (this.origins.size > 0) {
      const blank = (route) => route.fulfill({ status: 200, contentType: "text/html", body: RESET_BODY });
      const isReset = (url) => url.pathname === RESET_PATH;
      await page.route(isReset, blank);
      try {
        for (const origin of this.origins) {
          await page.goto(origin + RESET_PATH);
          await page.evaluate(emptyOriginStorage);
        }
      } finally {
        await page.unroute(isReset, blank);
      }
      this.origins.clear();
    }
    await page.goto("about:blank");
    await context.clearCookies();
    await context.clearPermissions();
    await page.mouse.move(-1, -1);
  }
}
