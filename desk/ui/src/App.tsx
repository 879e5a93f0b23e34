export function App() {
  return <div className="app">Quarnel</div>;
}
