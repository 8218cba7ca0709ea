// Ways a page makes frames, for the frame rows of the sweep and bench/frames.mjs. FRAME_MAKER is the
// page source of a function: given a way's name it answers make(i), which makes the i-th frame that
// way and answers the element to remove before the next batch. Frames the same way make their
// addresses from `i`, so that no two are alike.
export const FRAME_WAYS = [
  'vacios', // an empty iframe in the document
  'rechazos', // an iframe asking for a mailto: address, which the window turns down
  'sombra', // an empty iframe in an open shadow root
  'sombra-cerrada', // in a closed one
  'misma-tarea', // an iframe put into a container, the container into the document, the iframe taken out
  'anidados', // iframes, each holding another, in a frame's document
  'sin-direccion', // srcdoc, about:blank, data: and javascript: frames in a shadow root
  'objetos', // <object> of an HTML page in a shadow root
  'embeds', // <embed> of an HTML page in a closed shadow root
  'mezcla', // all of the above but the refused ones, by turns
];

export const FRAME_MAKER = `((way) => {
  const shadow = (mode) => {
    const host = document.createElement('div');
    document.body.append(host);
    return host.attachShadow({ mode });
  };
  const open = shadow('open');
  const closed = shadow('closed');
  const iframe = (doc = document) => doc.createElement('iframe');
  // The frame whose document holds the nested ones stays; what it holds comes and goes.
  let outer = null;
  const outerDocument = () => {
    if (!outer) outer = open.appendChild(iframe());
    const doc = outer.contentDocument;
    if (!doc.body) doc.documentElement.append(doc.createElement('body'));
    return doc;
  };
  const noAddress = [
    (f, i) => { f.srcdoc = '<p>' + i; },
    (f) => { f.src = 'about:blank'; },
    (f, i) => { f.src = 'data:text/html,<p>' + i; },
    (f, i) => { f.src = "javascript:'<p>" + i + "'"; },
  ];
  const ways = {
    vacios: () => document.body.appendChild(iframe()),
    rechazos: (i) => {
      const f = iframe();
      f.src = 'mailto:caja' + i + '@ejemplo.localhost';
      return document.body.appendChild(f);
    },
    sombra: () => open.appendChild(iframe()),
    'sombra-cerrada': () => closed.appendChild(iframe()),
    // The record of the container's insertion names the container only: its frame has gone by then.
    'misma-tarea': () => {
      const container = document.createElement('div');
      const f = container.appendChild(iframe());
      document.body.append(container);
      f.remove();
      return container;
    },
    anidados: () => {
      const doc = outerDocument();
      const f = doc.body.appendChild(iframe(doc));
      const inner = f.contentDocument;
      inner?.documentElement.append(inner.createElement('iframe'));
      return f;
    },
    'sin-direccion': (i) => {
      const f = iframe();
      noAddress[i % noAddress.length](f, i);
      return open.appendChild(f);
    },
    objetos: (i) => {
      const o = document.createElement('object');
      o.type = 'text/html';
      o.data = '/hoja?o' + i;
      return open.appendChild(o);
    },
    embeds: (i) => {
      const e = document.createElement('embed');
      e.type = 'text/html';
      e.src = '/hoja?e' + i;
      return closed.appendChild(e);
    },
  };
  const mixed = Object.entries(ways).filter(([name]) => name !== 'rechazos').map(([, make]) => make);
  return way === 'mezcla' ? (i) => mixed[i % mixed.length](i) : ways[way];
})`;
