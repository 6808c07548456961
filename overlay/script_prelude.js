// Field types of the VRML97 ECMAScript binding, run in every script context
// before the script. Natives __fieldGet, __fieldSet, __nodeType and the Browser
// object come from the engine; __wrap, __unwrap, __defineEventOut and
// __takeOutputs are what the engine calls.
(function (g) {
  'use strict';
  function num(v) { v = Number(v); return isFinite(v) ? v : 0; }
  // Element access by index: v[0] is v.x and so on.
  function indexed(proto, names) {
    names.forEach(function (n, i) {
      Object.defineProperty(proto, String(i), {
        get: function () { return this[n]; },
        set: function (v) { this[n] = num(v); }
      });
    });
  }
  function fix(x) { return Math.abs(x) < 1e-12 ? 0 : x; }
  function hidden(o, name, value) {
    Object.defineProperty(o, name, { value: value, writable: true, configurable: true });
  }

  function SFVec2f(x, y) {
    if (!(this instanceof SFVec2f)) return new SFVec2f(x, y);
    this.x = num(x); this.y = num(y);
  }
  SFVec2f.prototype = {
    constructor: SFVec2f,
    add: function (v) { return new SFVec2f(this.x + v.x, this.y + v.y); },
    subtract: function (v) { return new SFVec2f(this.x - v.x, this.y - v.y); },
    multiply: function (s) { return new SFVec2f(this.x * s, this.y * s); },
    divide: function (s) { return new SFVec2f(this.x / s, this.y / s); },
    dot: function (v) { return this.x * v.x + this.y * v.y; },
    length: function () { return Math.sqrt(this.dot(this)); },
    negate: function () { return new SFVec2f(-this.x, -this.y); },
    normalize: function () { var l = this.length(); return l > 0 ? this.divide(l) : new SFVec2f(0, 0); },
    toString: function () { return this.x + ' ' + this.y; }
  };
  indexed(SFVec2f.prototype, ['x', 'y']);

  function SFVec3f(x, y, z) {
    if (!(this instanceof SFVec3f)) return new SFVec3f(x, y, z);
    this.x = num(x); this.y = num(y); this.z = num(z);
  }
  SFVec3f.prototype = {
    constructor: SFVec3f,
    add: function (v) { return new SFVec3f(this.x + v.x, this.y + v.y, this.z + v.z); },
    subtract: function (v) { return new SFVec3f(this.x - v.x, this.y - v.y, this.z - v.z); },
    multiply: function (s) { return new SFVec3f(this.x * s, this.y * s, this.z * s); },
    divide: function (s) { return new SFVec3f(this.x / s, this.y / s, this.z / s); },
    dot: function (v) { return this.x * v.x + this.y * v.y + this.z * v.z; },
    cross: function (v) {
      return new SFVec3f(this.y * v.z - this.z * v.y, this.z * v.x - this.x * v.z, this.x * v.y - this.y * v.x);
    },
    length: function () { return Math.sqrt(this.dot(this)); },
    negate: function () { return new SFVec3f(-this.x, -this.y, -this.z); },
    normalize: function () { var l = this.length(); return l > 0 ? this.divide(l) : new SFVec3f(0, 0, 0); },
    toString: function () { return this.x + ' ' + this.y + ' ' + this.z; }
  };
  indexed(SFVec3f.prototype, ['x', 'y', 'z']);

  function SFColor(r, gr, b) {
    if (!(this instanceof SFColor)) return new SFColor(r, gr, b);
    this.r = num(r); this.g = num(gr); this.b = num(b);
  }
  SFColor.prototype = {
    constructor: SFColor,
    // Hue in degrees [0, 360), saturation and value in [0, 1].
    setHSV: function (h, s, v) {
      h = ((num(h) % 360) + 360) % 360 / 60; s = num(s); v = num(v);
      var i = Math.floor(h), f = h - i, p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
      var rgb = [[v, t, p], [q, v, p], [p, v, t], [p, q, v], [t, p, v], [v, p, q]][i % 6];
      this.r = rgb[0]; this.g = rgb[1]; this.b = rgb[2];
    },
    getHSV: function () {
      var max = Math.max(this.r, this.g, this.b), min = Math.min(this.r, this.g, this.b), d = max - min, h = 0;
      if (d > 0) {
        if (max === this.r) h = ((this.g - this.b) / d) % 6;
        else if (max === this.g) h = (this.b - this.r) / d + 2;
        else h = (this.r - this.g) / d + 4;
        h = (h * 60 + 360) % 360;
      }
      return [h, max > 0 ? d / max : 0, max];
    },
    toString: function () { return this.r + ' ' + this.g + ' ' + this.b; }
  };
  indexed(SFColor.prototype, ['r', 'g', 'b']);

  // Quaternions [x, y, z, w] for composing and interpolating rotations.
  function quat(r) {
    var l = Math.sqrt(r.x * r.x + r.y * r.y + r.z * r.z), s = Math.sin(r.angle / 2);
    if (l === 0) return [0, 0, 0, 1];
    return [r.x / l * s, r.y / l * s, r.z / l * s, Math.cos(r.angle / 2)];
  }
  function fromQuat(q) {
    var l = Math.sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    var w = Math.max(-1, Math.min(1, q[3] / l)), s = Math.sqrt(1 - w * w);
    if (s < 1e-12) return new SFRotation(0, 0, 1, 0);
    return new SFRotation(fix(q[0] / l / s), fix(q[1] / l / s), fix(q[2] / l / s), 2 * Math.acos(w));
  }
  function SFRotation(a, b, c, d) {
    if (!(this instanceof SFRotation)) return new SFRotation(a, b, c, d);
    if (a instanceof SFVec3f && b instanceof SFVec3f) {
      // The rotation that turns direction a into direction b.
      var from = a.normalize(), to = b.normalize(), axis = from.cross(to), cos = from.dot(to);
      if (axis.length() < 1e-12) {
        if (cos > 0) axis = new SFVec3f(0, 0, 1);
        else axis = from.cross(Math.abs(from.x) < 0.9 ? new SFVec3f(1, 0, 0) : new SFVec3f(0, 1, 0));
      }
      axis = axis.normalize();
      this.x = axis.x; this.y = axis.y; this.z = axis.z;
      this.angle = Math.acos(Math.max(-1, Math.min(1, cos)));
    } else if (a instanceof SFVec3f) {
      this.x = a.x; this.y = a.y; this.z = a.z; this.angle = num(b);
    } else if (arguments.length === 0) {
      this.x = 0; this.y = 0; this.z = 1; this.angle = 0;
    } else {
      this.x = num(a); this.y = num(b); this.z = num(c); this.angle = num(d);
    }
  }
  SFRotation.prototype = {
    constructor: SFRotation,
    getAxis: function () { return new SFVec3f(this.x, this.y, this.z); },
    setAxis: function (v) { this.x = v.x; this.y = v.y; this.z = v.z; },
    inverse: function () { return new SFRotation(this.x, this.y, this.z, -this.angle); },
    // This rotation after r: (this * r) v = this (r v).
    multiply: function (r) {
      var a = quat(this), b = quat(r);
      return fromQuat([a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
                       a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
                       a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
                       a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]]);
    },
    multVec: function (v) {
      var k = this.getAxis().normalize(), c = Math.cos(this.angle), s = Math.sin(this.angle);
      if (k.length() === 0) return new SFVec3f(v.x, v.y, v.z);
      var r = v.multiply(c).add(k.cross(v).multiply(s)).add(k.multiply(k.dot(v) * (1 - c)));
      return new SFVec3f(fix(r.x), fix(r.y), fix(r.z));
    },
    slerp: function (dest, t) {
      var a = quat(this), b = quat(dest), cos = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
      if (cos < 0) { b = b.map(function (e) { return -e; }); cos = -cos; }
      var wa = 1 - t, wb = t;
      if (cos < 0.9999) {
        var th = Math.acos(cos), s = Math.sin(th);
        wa = Math.sin((1 - t) * th) / s; wb = Math.sin(t * th) / s;
      }
      return fromQuat([0, 1, 2, 3].map(function (i) { return wa * a[i] + wb * b[i]; }));
    },
    toString: function () { return this.x + ' ' + this.y + ' ' + this.z + ' ' + this.angle; }
  };
  indexed(SFRotation.prototype, ['x', 'y', 'z', 'angle']);

  // Pixels: x by y, comp components, one integer per pixel.
  function SFImage(x, y, comp, array) {
    if (!(this instanceof SFImage)) return new SFImage(x, y, comp, array);
    this.x = num(x) | 0; this.y = num(y) | 0; this.comp = num(comp) | 0;
    this.array = g.MFInt32.apply(null, array ? Array.prototype.slice.call(array) : []);
  }
  SFImage.prototype.toString = function () { return this.x + ' ' + this.y + ' ' + this.comp + ' ' + this.array.join(' '); };

  // Nodes: a proxy that reads and writes the node's fields through the engine.
  var nodes = {};
  function SFNode(vrml) {
    var made = g.Browser.createVrmlFromString(String(vrml));
    if (made.length === 0) throw new Error('SFNode: no node in "' + vrml + '"');
    return made[0];
  }
  SFNode.prototype.toString = function () { return __nodeType(this.__id); };
  function node(id) {
    if (nodes[id]) return nodes[id];
    var target = Object.create(SFNode.prototype);
    hidden(target, '__id', id);
    var p = new Proxy(target, {
      get: function (t, k) {
        if (typeof k !== 'string' || k in t) return t[k];
        return __fieldGet(t.__id, k);
      },
      set: function (t, k, v) {
        if (typeof k !== 'string' || k === '__id' || !__fieldSet(t.__id, k, v)) t[k] = v;
        return true;
      }
    });
    nodes[id] = p;
    return p;
  }

  // Multiple-value types: real arrays (length, indexing, growing) with their own prototype.
  var conv = {
    SFBool: function (v) { return !!v; },
    SFFloat: num, SFTime: num,
    SFInt32: function (v) { return num(v) | 0; },
    SFString: function (v) { return v === undefined || v === null ? '' : String(v); },
    SFVec2f: function (v) { return v instanceof SFVec2f ? v : new SFVec2f(v && v[0], v && v[1]); },
    SFVec3f: function (v) { return v instanceof SFVec3f ? v : new SFVec3f(v && v[0], v && v[1], v && v[2]); },
    SFColor: function (v) { return v instanceof SFColor ? v : new SFColor(v && v[0], v && v[1], v && v[2]); },
    SFRotation: function (v) {
      return v instanceof SFRotation ? v : v ? new SFRotation(v[0], v[1], v[2], v[3]) : new SFRotation();
    },
    SFNode: function (v) { return v && v.__id ? v : null; },
    SFImage: function (v) { return v instanceof SFImage ? v : new SFImage(0, 0, 0, []); }
  };
  // Read as the common browsers do, an array grows with default elements when
  // an element past its end is written (or, for vectors, colours and
  // rotations, read, so that v[i].x = 1 works) or its length is raised.
  var growArrays = !!g.__growArrays;
  delete g.__growArrays;
  // The engine hands a trap array indices as numbers, other keys as strings.
  function isIndex(k) {
    if (typeof k === 'string' && /^(0|[1-9][0-9]{0,9})$/.test(k)) k = Number(k);
    return typeof k === 'number' && k >= 0 && k % 1 === 0 && k < 4294967295;
  }
  function growing(a, element) {
    var readGrows = /^SF(Vec2f|Vec3f|Color|Rotation)$/.test(element);
    function fill(t, n) { while (t.length < n) Array.prototype.push.call(t, conv[element]()); }
    var traps = {
      set: function (t, k, v) {
        if (k === 'length') {
          var n = num(v) >>> 0;
          if (n > t.length) fill(t, n); else t.length = n;
        } else {
          if (isIndex(k) && Number(k) > t.length) fill(t, Number(k));
          t[k] = v;
        }
        return true;
      }
    };
    // Reads pass straight to the array where they need not grow it.
    if (readGrows)
      traps.get = function (t, k) {
        if (typeof k === 'number' && k >= t.length && isIndex(k)) fill(t, k + 1);
        return t[k];
      };
    return new Proxy(a, traps);
  }
  function makeMF(name, element) {
    function MF() {
      var a = [];
      for (var i = 0; i < arguments.length; ++i) a.push(conv[element](arguments[i]));
      Object.setPrototypeOf(a, MF.prototype);
      return growArrays ? growing(a, element) : a;
    }
    MF.prototype = Object.create(Array.prototype);
    MF.prototype.constructor = MF;
    MF.prototype.toString = function () { return '[' + Array.prototype.join.call(this, ', ') + ']'; };
    // The engine's proxies have no prototype of their own to test.
    if (growArrays)
      Object.defineProperty(MF, Symbol.hasInstance, {
        value: function (v) { return v !== null && typeof v === 'object' && v.constructor === MF; }
      });
    g[name] = MF;
  }
  ['Bool', 'Float', 'Time', 'Int32', 'String', 'Vec2f', 'Vec3f', 'Color', 'Rotation', 'Node'].forEach(function (t) {
    makeMF('MF' + t, 'SF' + t);
  });

  // Engine side: raw values are numbers, booleans, strings, arrays of numbers
  // (vectors, rotations, images as width, height, components, pixels), node
  // ids (0 for NULL) and arrays of those.
  g.__wrap = function (type, raw) {
    if (type.charAt(0) === 'M') {
      var element = 'S' + type.substring(1), out = g[type]();
      for (var i = 0; i < raw.length; ++i) out.push(g.__wrap(element, raw[i]));
      return out;
    }
    switch (type) {
      case 'SFVec2f': return new SFVec2f(raw[0], raw[1]);
      case 'SFVec3f': return new SFVec3f(raw[0], raw[1], raw[2]);
      case 'SFColor': return new SFColor(raw[0], raw[1], raw[2]);
      case 'SFRotation': return new SFRotation(raw[0], raw[1], raw[2], raw[3]);
      case 'SFImage': return new SFImage(raw[0], raw[1], raw[2], raw.slice(3));
      case 'SFNode': return raw ? node(raw) : null;
      default: return raw;
    }
  };
  g.__unwrap = function (type, v) {
    if (type.charAt(0) === 'M') {
      var element = 'S' + type.substring(1);
      if (v === undefined || v === null) return [];
      if (typeof v === 'string' || typeof v.length !== 'number' || v.__id) v = [v];
      var out = [];
      for (var i = 0; i < v.length; ++i) out.push(g.__unwrap(element, v[i]));
      return out;
    }
    switch (type) {
      case 'SFBool': return !!v;
      case 'SFInt32': return num(v) | 0;
      case 'SFFloat': case 'SFTime': return num(v);
      case 'SFString': return conv.SFString(v);
      case 'SFVec2f': return v ? [num(v[0]), num(v[1])] : [0, 0];
      case 'SFVec3f': case 'SFColor': return v ? [num(v[0]), num(v[1]), num(v[2])] : [0, 0, 0];
      case 'SFRotation': return v ? [num(v[0]), num(v[1]), num(v[2]), num(v[3])] : [0, 0, 1, 0];
      case 'SFNode': return v && v.__id ? v.__id : 0;
      case 'SFImage':
        if (!v || !v.array) return [0, 0, 0];
        return [num(v.x) | 0, num(v.y) | 0, num(v.comp) | 0].concat(Array.prototype.map.call(v.array, function (p) { return num(p) | 0; }));
      default: return v;
    }
  };

  // eventOuts as global variables: assigning one marks it for sending.
  var outputs = {}, touched = {};
  g.__defineEventOut = function (name, value) {
    outputs[name] = value;
    Object.defineProperty(g, name, {
      get: function () { if (!touched[name]) touched[name] = 1; return outputs[name]; },
      set: function (v) { outputs[name] = v; touched[name] = 2; }
    });
  };
  g.__takeOutputs = function () {
    var out = [];
    for (var name in touched) out.push({ name: name, assigned: touched[name] === 2, value: outputs[name] });
    touched = {};
    return out;
  };

  var browser = g.Browser;
  browser.getName = function () { return 'Quorvix'; };
  browser.getVersion = function () { return '1.0'; };
  browser.setDescription = function () {};
  // A slot's world is the one its description names, and nothing is fetched.
  ['loadURL', 'replaceWorld', 'createVrmlFromURL'].forEach(function (name) {
    browser[name] = function () { throw new Error('Browser.' + name + ' is not supported by the overlay'); };
  });

  g.SFVec2f = SFVec2f; g.SFVec3f = SFVec3f; g.SFColor = SFColor; g.SFRotation = SFRotation;
  g.SFImage = SFImage; g.SFNode = SFNode;
})(this);
