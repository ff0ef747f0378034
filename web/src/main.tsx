import { render } from 'preact';
import './styles.css';
import { App } from './App';
import { ConnectorHandoff } from './screens/ConnectorHandoff';
import { connectorHandoffLink } from './app/connectorHandoff';
import { language } from './app/i18n';
import { watchOtherPages } from './app/session';
import { nativeInfo } from './native/shell';
import { UpdateNotice, watchStagedUpdates } from './screens/UpdateNotice';

document.documentElement.lang = language();
const root = document.getElementById('root') as HTMLElement;
watchStagedUpdates();
watchOtherPages();

// A connector callback meant for the app is handed over before anything else
// of the page runs.
const handoff = connectorHandoffLink(window.location.pathname, window.location.search, nativeInfo() !== null);
if (handoff) {
  window.location.replace(handoff);
  render(<ConnectorHandoff link={handoff} />, root);
} else {
  render(
    <>
      <App />
      <UpdateNotice />
    </>,
    root,
  );
}
