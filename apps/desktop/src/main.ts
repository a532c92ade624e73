import './styles.css';
import { DesktopApp } from './desktop-app';

const root = document.getElementById('root');
if (root) new DesktopApp().mount(root);
