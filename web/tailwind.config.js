// Build-time Tailwind settings of the pages: the classes used by dashboard.html,
// onair.html and show.html (markup and script) become web/static/css/dashboard.css.
module.exports = {
  content: { relative: true, files: ['./dashboard.html', './onair.html', './show.html'] },
  theme: {
    extend: {
      fontFamily: {
        sans: ['Inter', 'system-ui', 'sans-serif'],
        mono: ['ui-monospace', 'SFMono-Regular', 'Menlo', 'monospace'],
      },
      colors: {
        surface: { DEFAULT: '#0c0d12', raised: '#14161d', border: '#22252e' },
        tally: '#e02030',
        dim: '#4e5260',
        accent: '#6c5ce7',
        cyan: '#00d2d3',
      },
    },
  },
  plugins: [],
};
