// Buoys round the island: built when the world starts, bobbing with the waves.
var buoys = [];

function initialize() {
  var text = '';
  for (var i = 0; i < count; ++i) {
    var a = 2 * Math.PI * (i + 0.5) / count;
    var colour = i % 2 ? '0.1 0.65 0.2' : '0.9 0.12 0.1';
    text += 'Transform { translation ' + radius * Math.cos(a) + ' 0.3 ' + radius * Math.sin(a) + ' children [ ' +
      'Shape { appearance Appearance { material Material { diffuseColor ' + colour + ' } } ' +
      'geometry Cylinder { radius 0.15 height 0.4 } } ' +
      'Transform { translation 0 0.28 0 children Shape { appearance Appearance { material Material { ' +
      'diffuseColor 1 1 0.8 emissiveColor 0.6 0.6 0.3 } } geometry Sphere { radius 0.1 } } } ] }\n';
  }
  buoys = Browser.createVrmlFromString(text);
  buoys_added = buoys;
}

// Each buoy rides the wave a little after the one before it.
function set_fraction(f, t) {
  for (var i = 0; i < buoys.length; ++i) {
    var p = buoys[i].translation;
    p.y = 0.3 + 0.06 * Math.sin(2 * Math.PI * (f + i / buoys.length));
    buoys[i].translation = p;
  }
}
