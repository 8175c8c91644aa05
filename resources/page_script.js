// The page-world script of the recorded browser. It runs in every document of the managed
// browser (with __VANTORQUE_CONFIG set in front of it) and, through the recorder extension, on
// the adapter origins (configured by a window message). It reports DOM rule hits of the site
// adapters, copy and paste actions as character counts only, marks the tab title while
// recording, and on the extension path reports the page's own network calls that an adapter's
// network rule matches. The configuration is plain data: no code is ever taken from it. The
// recorder checks every report again before it becomes a record.
//
// Only what the candidate did counts: copy, paste, click and Enter reports come from events
// the browser marks trusted, never from events the page's own code dispatches. A submit event
// is trusted even when page code calls requestSubmit(), so a submit rule reports only a submit
// that a trusted click or Enter in that form came just before.
(function () {
  'use strict';
  var g = window;
  if (g.__vantorqueInstalled) return;
  g.__vantorqueInstalled = true;

  var MAX_BODY = 2 * 1024 * 1024;
  var PENDING_LIMIT = 50;
  var DEFAULT_SETTLE_MS = 1000;
  // How long after the candidate's click or Enter a submit of that form still counts as theirs.
  var GESTURE_MS = 1000;
  var postedByUs = '__vantorque';

  // Built-ins saved before page code can replace them.
  var stringify = JSON.stringify;
  var now = Date.now;
  var setT = g.setTimeout;
  var clearT = g.clearTimeout;
  var URLc = g.URL;

  var config = (g.__VANTORQUE_CONFIG && typeof g.__VANTORQUE_CONFIG === 'object')
    ? g.__VANTORQUE_CONFIG : null;
  var pendingNet = [];
  var domInstalled = false;

  function send(payload) {
    try {
      if (!(typeof payload.url === 'string' && payload.url)) payload.url = String(g.location.href);
      payload.ts_ms = now();
      if (typeof g.__vantorqueEmit === 'function') {
        try { g.__vantorqueEmit(stringify(payload)); } catch (e) { /* the binding is gone */ }
      } else {
        var msg = {};
        msg[postedByUs] = 'event';
        msg.payload = payload;
        g.postMessage(msg, '*');
      }
    } catch (e) { /* never reach page code */ }
  }

  // ---- origins and paths (the page-side forms of the recorder's own rules)

  function schemeDefault(scheme) {
    return (scheme === 'https' || scheme === 'wss') ? '443' : '80';
  }

  function originMatches(pattern, u) {
    var p = String(pattern).trim().replace(/\/+$/, '').toLowerCase();
    var scheme = u.protocol.replace(/:$/, '');
    var sep = p.indexOf('://');
    if (sep < 0) {
      if (['http', 'https', 'ws', 'wss'].indexOf(scheme) < 0) return false;
      var h = u.hostname;
      return h === p || (h.length > p.length && h.slice(h.length - p.length - 1) === '.' + p);
    }
    var ps = p.slice(0, sep);
    var rest = p.slice(sep + 3);
    var host = rest;
    var port = null;
    var colon = rest.lastIndexOf(':');
    if (colon >= 0 && rest.slice(colon + 1).indexOf(']') < 0) {
      host = rest.slice(0, colon);
      port = rest.slice(colon + 1);
    }
    if (ps !== scheme || host !== u.hostname) return false;
    var effective = u.port || schemeDefault(scheme);
    if (port === '*') return true;
    if (port === null) return effective === schemeDefault(ps);
    return port === effective;
  }

  function resolve(url) {
    try { return new URLc(String(url), g.location.href); } catch (e) { return null; }
  }

  function adaptersFor(url) {
    if (!config || !Array.isArray(config.adapters)) return [];
    var u = resolve(url);
    if (!u) return [];
    return config.adapters.filter(function (a) {
      return a && Array.isArray(a.origins) && a.origins.some(function (o) {
        return originMatches(o, u);
      });
    });
  }

  function segs(path) {
    return String(path).split('/').filter(function (s) { return s !== ''; });
  }

  // "*" inside one segment: any run of characters; the middle parts leftmost, in order.
  function wild(pattern, s) {
    var parts = pattern.split('*');
    var first = parts[0];
    var last = parts[parts.length - 1];
    if (s.slice(0, first.length) !== first) return false;
    var pos = first.length;
    for (var i = 1; i < parts.length - 1; i++) {
      var at = s.indexOf(parts[i], pos);
      if (at < 0) return false;
      pos = at + parts[i].length;
    }
    return s.length - pos >= last.length && s.slice(s.length - last.length) === last;
  }

  // Bottom-up over the pattern, so several "**" stay linear in the path.
  function glob(ps, ss) {
    var n = ss.length;
    var next = [];
    for (var j = 0; j <= n; j++) next.push(j === n);
    for (var i = ps.length - 1; i >= 0; i--) {
      var seg = ps[i];
      var row = new Array(n + 1);
      if (seg === '**') {
        var any = false;
        for (var k = n; k >= 0; k--) { any = any || next[k]; row[k] = any; }
      } else {
        row[n] = false;
        for (var m = 0; m < n; m++) {
          var s = ss[m];
          row[m] = next[m + 1] &&
            (seg === '*' || seg === s || (seg.indexOf('*') >= 0 && wild(seg, s)));
        }
      }
      next = row;
    }
    return next[0];
  }

  function netRuleMatches(method, url) {
    var u = resolve(url);
    if (!u) return false;
    var path = segs(u.pathname);
    var m = String(method).toLowerCase();
    return adaptersFor(u.href).some(function (a) {
      return Array.isArray(a.network) && a.network.some(function (r) {
        if (!r || typeof r.path !== 'string') return false;
        if (r.method !== null && r.method !== undefined && r.method !== '' &&
            String(r.method).toLowerCase() !== m) return false;
        return glob(segs(r.path), path);
      });
    });
  }

  // ---- the JSON path subset over the location document

  function jsonPath(text, root) {
    var t = String(text).trim();
    if (t.charAt(0) !== '$') return [];
    var cur = [root];
    var i = 1;
    while (i < t.length) {
      var rest = t.slice(i);
      var step;
      var m;
      if (rest.charAt(0) === '.') {
        m = /^\.([^.[]+)/.exec(rest);
        if (!m) return [];
        step = m[1] === '*' ? { wild: true } : { key: m[1] };
      } else if (rest.charAt(0) === '[') {
        m = /^\[\s*(\*|-?\d+|"[^"]*"|'[^']*')\s*\]/.exec(rest);
        if (!m) return [];
        var c = m[1];
        if (c === '*') step = { wild: true };
        else if (c.charAt(0) === '"' || c.charAt(0) === "'") step = { key: c.slice(1, -1) };
        else step = { index: parseInt(c, 10), key: c };
      } else {
        return [];
      }
      i += m[0].length;
      var next = [];
      cur.forEach(function (v) {
        if (v === null || typeof v !== 'object') return;
        if (step.wild) {
          if (Array.isArray(v)) next.push.apply(next, v);
          else Object.keys(v).forEach(function (k) { next.push(v[k]); });
        } else if (step.index !== undefined && Array.isArray(v)) {
          var n = step.index < 0 ? v.length + step.index : step.index;
          if (n >= 0 && n < v.length) next.push(v[n]);
        } else if (!Array.isArray(v) && Object.prototype.hasOwnProperty.call(v, step.key)) {
          next.push(v[step.key]);
        }
      });
      cur = next;
    }
    return cur;
  }

  function asText(values) {
    var out = null;
    values.forEach(function (v) {
      if (v === null || v === undefined) return;
      out = (out === null ? '' : out) + (typeof v === 'string' ? v : stringify(v));
    });
    return out;
  }

  // ---- DOM rules

  function elText(el) {
    if (!el) return null;
    var tag = el.tagName;
    if (tag === 'TEXTAREA' || tag === 'INPUT') return String(el.value);
    return el.isConnected ? String(el.innerText) : String(el.textContent);
  }

  function locationDoc() {
    var query = {};
    try {
      new URLc(g.location.href).searchParams.forEach(function (value, name) {
        query[name] = value;
      });
    } catch (e) { /* no query */ }
    return {
      url: String(g.location.href),
      origin: String(g.location.origin),
      path: segs(g.location.pathname),
      query: query
    };
  }

  function candidateText(c, el) {
    if (typeof c !== 'string') return null;
    if (c.charAt(0) === '$') return asText(jsonPath(c, locationDoc()));
    if (c === ':scope') return elText(el);
    try {
      var found = el.querySelector(c) || g.document.querySelector(c);
      return found ? elText(found) : null;
    } catch (e) {
      return null;
    }
  }

  function extract(rule, el) {
    var fields = {};
    var ex = rule.extract;
    if (!ex || typeof ex !== 'object') return fields;
    Object.keys(ex).forEach(function (name) {
      var candidates = Array.isArray(ex[name]) ? ex[name] : [ex[name]];
      for (var i = 0; i < candidates.length; i++) {
        var v = candidateText(candidates[i], el);
        if (v !== null && v !== '') {
          fields[name] = v;
          return;
        }
      }
    });
    return fields;
  }

  function report(adapter, index, rule, el) {
    try {
      var fields = extract(rule, el);
      var emit = String(rule.emit);
      if (emit.slice(0, 3) === 'ai.' &&
          (typeof fields.text !== 'string' || fields.text.trim() === '')) return;
      send({ type: 'dom', adapter: adapter.adapter, rule: 'dom[' + index + ']', emit: rule.emit,
             fields: fields });
    } catch (e) { /* a rule that fails reports nothing */ }
  }

  // The candidate's last click or Enter, and the submit event it has been taken for.
  var gesture = null;

  function isEnter(e) {
    return e.key === 'Enter' && !e.shiftKey && !e.isComposing;
  }

  function noteGesture(e) {
    if (!e.isTrusted) return;
    if (e.type === 'keydown' && !isEnter(e)) return;
    gesture = { target: e.target, at: now(), spentBy: null };
  }

  // One gesture makes at most one submit; every submit rule sees that same event.
  function submittedByCandidate(e) {
    if (!e.isTrusted || !gesture) return false;
    if (gesture.spentBy) return gesture.spentBy === e;
    if (now() - gesture.at > GESTURE_MS) return false;
    var form = e.target;
    var t = gesture.target;
    if (!(form instanceof Element) || !(t instanceof Node)) return false;
    if (!(form.contains(t) || (t.form && t.form === form))) return false;
    gesture.spentBy = e;
    return true;
  }

  function listen(eventName, adapter, index, rule, accept) {
    g.document.addEventListener(eventName, function (e) {
      try {
        if (accept && !accept(e)) return;
        var t = e.target;
        if (!(t instanceof Element)) return;
        var el = t.closest(rule.selector);
        if (el) report(adapter, index, rule, el);
      } catch (err) { /* an invalid selector matches nothing */ }
    }, true);
  }

  function installAppear(appear) {
    function scan() {
      appear.forEach(function (a) {
        var els;
        try { els = g.document.querySelectorAll(a.rule.selector); } catch (e) { return; }
        Array.prototype.forEach.call(els, function (el) {
          if (a.handled.has(el)) return;
          var text = el.textContent;
          var pending = a.timers.get(el);
          if (pending && pending.text === text) return;
          if (pending) clearT(pending.id);
          var settle = typeof a.rule.settle_ms === 'number' && a.rule.settle_ms > 0
            ? a.rule.settle_ms : DEFAULT_SETTLE_MS;
          var id = setT(function () {
            a.timers.delete(el);
            if (a.handled.has(el)) return;
            a.handled.add(el);
            report(a.adapter, a.index, a.rule, el);
          }, settle);
          a.timers.set(el, { id: id, text: text });
        });
      });
    }
    function start() {
      new MutationObserver(scan).observe(g.document.documentElement,
        { childList: true, subtree: true, characterData: true });
      scan();
    }
    if (g.document.documentElement) start();
    else g.document.addEventListener('DOMContentLoaded', start);
  }

  var gesturesWatched = false;
  // On the window in the capture phase, so the page's own listeners cannot hide them first.
  function watchGestures() {
    if (gesturesWatched) return;
    gesturesWatched = true;
    g.addEventListener('click', noteGesture, true);
    g.addEventListener('keydown', noteGesture, true);
  }

  function installDom() {
    if (domInstalled) return;
    domInstalled = true;
    var appear = [];
    adaptersFor(g.location.href).forEach(function (adapter) {
      (Array.isArray(adapter.dom) ? adapter.dom : []).forEach(function (rule, index) {
        if (!rule || typeof rule !== 'object') return;
        if (rule.on === 'submit') {
          watchGestures();
          listen('submit', adapter, index, rule, submittedByCandidate);
        } else if (rule.on === 'click') {
          listen('click', adapter, index, rule, function (e) { return e.isTrusted; });
        } else if (rule.on === 'enter') {
          listen('keydown', adapter, index, rule, function (e) {
            return e.isTrusted && isEnter(e);
          });
        } else if (rule.on === 'appear') {
          appear.push({ adapter: adapter, index: index, rule: rule, handled: new WeakSet(),
                        timers: new Map() });
        }
      });
    });
    if (appear.length) installAppear(appear);
  }

  // ---- the recording marker in the tab title

  function markTitle() {
    var marker = config && config.titleMarker;
    if (typeof marker !== 'string' || marker === '') return;
    if (g.top !== g) return;
    var watched = null;
    var titleObserver = null;
    var headObserver = null;
    function firstTitle() { return g.document.getElementsByTagName('title')[0] || null; }
    // The title element's own text, not document.title, which trims and collapses white space
    // and so would never start with a marker that ends in a blank.
    function fix() {
      var t = firstTitle();
      var current = t ? t.textContent : g.document.title;
      if (current.slice(0, marker.length) === marker) return;
      if (t) t.textContent = marker + current;
      else g.document.title = marker + current;
    }
    function watchTitle(t) {
      watched = t;
      if (titleObserver) titleObserver.disconnect();
      if (!t) return;
      titleObserver = new MutationObserver(fix);
      titleObserver.observe(t, { childList: true, characterData: true, subtree: true });
    }
    function watch() {
      fix();
      watchTitle(firstTitle());
      var parent = g.document.head || g.document.documentElement;
      if (!parent) return;
      // A title element that appears or replaces the old one is watched instead; one that is
      // removed comes back with its text and the marker (setting the title makes a new one).
      headObserver = new MutationObserver(function () {
        var t = firstTitle();
        if (t === watched) return;
        var removed = !t && watched ? watched.textContent : null;
        watchTitle(t);
        if (removed !== null) g.document.title = removed;
        fix();
      });
      headObserver.observe(parent, { childList: true });
    }
    if (g.document.readyState === 'loading') g.document.addEventListener('DOMContentLoaded', watch);
    else watch();
  }

  // ---- network calls (extension path)

  function clip(s) {
    return (typeof s === 'string' && s.length > MAX_BODY) ? s.slice(0, MAX_BODY) : s;
  }

  function bodyString(b) {
    if (typeof b === 'string') return b;
    if (typeof URLSearchParams !== 'undefined' && b instanceof URLSearchParams) return b.toString();
    return null;
  }

  function requestId(letter) {
    return letter + Math.random().toString(36).slice(2);
  }

  function reportable(method, url) {
    return config.wrapNetwork === true && netRuleMatches(method, url);
  }

  function netReport(obs) {
    if (!config) {
      if (pendingNet.length < PENDING_LIMIT) pendingNet.push(obs);
      return;
    }
    if (!reportable(obs.method, obs.url)) return;
    var payload = { type: 'net' };
    Object.keys(obs).forEach(function (k) { payload[k] = obs[k]; });
    send(payload);
  }

  function wrapFetch() {
    var original = g.fetch;
    g.fetch = function (input, init) {
      var method = 'GET';
      var url = null;
      var requestBody = null;
      try {
        if (typeof Request !== 'undefined' && input instanceof Request) {
          method = input.method;
          url = input.url;
        } else {
          url = new URLc(String(input), g.location.href).href;
        }
        if (init && init.method !== undefined) method = String(init.method);
        if (init && init.body !== undefined) requestBody = clip(bodyString(init.body));
      } catch (e) { /* reported as far as known */ }
      var id = requestId('f');
      if (url !== null) {
        netReport({ phase: 'request', request_id: id, method: method, url: url,
                    request_body: requestBody });
      }
      var result = original.apply(this, arguments);
      try {
        result.then(function (response) {
          if (url === null) return;
          if (config && !reportable(method, url)) return;
          var copy;
          try { copy = response.clone(); } catch (e) { return; }
          copy.text().then(function (text) {
            netReport({ phase: 'response', request_id: id, method: method, url: url,
                        request_body: requestBody, status: response.status,
                        mime: response.headers.get('content-type'), response_body: clip(text) });
          }, function () {});
        }, function () {});
      } catch (e) { /* not a promise */ }
      return result;
    };
  }

  function wrapXhr() {
    var proto = XMLHttpRequest.prototype;
    var open = proto.open;
    var sendOriginal = proto.send;
    proto.open = function (method, url) {
      try {
        this.__vq = null;
        this.__vq = { method: String(method), url: new URLc(String(url), g.location.href).href };
      } catch (e) { /* not recorded */ }
      return open.apply(this, arguments);
    };
    proto.send = function (body) {
      var record = this.__vq;
      if (record) {
        try {
          var xhr = this;
          var id = requestId('x');
          var requestBody = clip(bodyString(body));
          netReport({ phase: 'request', request_id: id, method: record.method, url: record.url,
                      request_body: requestBody });
          var onEnd = function () {
            xhr.removeEventListener('loadend', onEnd);
            var text = null;
            try {
              if (xhr.responseType === '' || xhr.responseType === 'text') text = clip(xhr.responseText);
            } catch (e) { text = null; }
            var mime = null;
            try { mime = xhr.getResponseHeader('content-type'); } catch (e) { mime = null; }
            netReport({ phase: 'response', request_id: id, method: record.method, url: record.url,
                        request_body: requestBody, status: xhr.status, mime: mime,
                        response_body: text });
          };
          xhr.addEventListener('loadend', onEnd);
        } catch (e) { /* the call goes on unreported */ }
      }
      return sendOriginal.apply(this, arguments);
    };
  }

  function wrapEventSource() {
    var Original = g.EventSource;
    var Wrapped = function EventSource(url, options) {
      var source = arguments.length > 1 ? new Original(url, options) : new Original(url);
      try {
        var id = requestId('e');
        var body = '';
        var done = false;
        var finish = function () {
          if (done) return;
          done = true;
          netReport({ phase: 'response', request_id: id, method: 'GET', url: source.url,
                      status: 200, mime: 'text/event-stream', response_body: clip(body) });
        };
        // Unnamed events only: named ones reach listeners of their own type.
        source.addEventListener('message', function (e) {
          body += 'data: ' + String(e.data).split('\n').join('\ndata: ') + '\n\n';
        });
        source.addEventListener('error', function () {
          if (source.readyState === 2) finish();
        });
        var close = source.close;
        source.close = function () {
          finish();
          return close.apply(source, arguments);
        };
      } catch (e) { /* the source works unreported */ }
      return source;
    };
    Wrapped.prototype = Original.prototype;
    Wrapped.CONNECTING = 0;
    Wrapped.OPEN = 1;
    Wrapped.CLOSED = 2;
    g.EventSource = Wrapped;
  }

  // ---- configuration

  function onConfig(c) {
    if (config && domInstalled) return;
    if (!c || typeof c !== 'object') return;
    config = c;
    try { installDom(); } catch (e) { /* the rules stay inert */ }
    try { markTitle(); } catch (e) { /* no marker */ }
    var queued = pendingNet.splice(0, pendingNet.length);
    queued.forEach(netReport);
  }

  // ---- start

  g.document.addEventListener('copy', function (e) {
    if (!e.isTrusted) return;
    var chars = 0;
    try {
      var selection = g.document.getSelection();
      chars = selection ? String(selection).length : 0;
    } catch (e) { chars = 0; }
    send({ type: 'copy', chars: chars });
  }, true);
  g.document.addEventListener('paste', function (e) {
    if (!e.isTrusted) return;
    var chars = 0;
    try {
      var data = e.clipboardData;
      chars = data ? String(data.getData('text/plain') || '').length : 0;
    } catch (err) { chars = 0; }
    send({ type: 'paste', chars: chars });
  }, true);

  if (!config || config.wrapNetwork === true) {
    try { if (typeof g.fetch === 'function') wrapFetch(); } catch (e) { /* left alone */ }
    try { if (typeof XMLHttpRequest === 'function') wrapXhr(); } catch (e) { /* left alone */ }
    try { if (typeof g.EventSource === 'function') wrapEventSource(); } catch (e) { /* left alone */ }
  }

  if (config) {
    var initial = config;
    config = null;
    onConfig(initial);
  } else {
    g.addEventListener('message', function (e) {
      try {
        if (e.source !== g) return;
        var d = e.data;
        if (!d || typeof d !== 'object' || d[postedByUs] !== 'config') return;
        onConfig(d.config);
      } catch (err) { /* not ours */ }
    });
  }
})();
